#pragma once
// The tunnel front end and the web front end, wired to each other as the program runs them:
// the web front end stops the connection monitor and finds the loaded tunnels manager through
// the tunnel front end, which disconnects and updates the page through the web front end.
// Tests build them here too, with their own ports, so a wiring fault shows without a display.
#include "app/production/TunnelFrontEnd.h"
#include "app/production/WebFrontEndService.h"

namespace quilvex {

struct FrontEndParts {
    std::shared_ptr<UI> ui;
    // The manage-tunnels window alerts attach to; null: modal alerts.
    std::function<std::shared_ptr<Window>()> alertWindow;
    std::function<void(const std::string&)> note;
    std::shared_ptr<WvCache> cache;
    std::shared_ptr<FPServer> frontPage;
    std::shared_ptr<ServerAliasService> serverAlias;
    // The local DNS server's look-up.
    std::function<void(const std::string&, std::function<void(std::optional<std::string>)>)> resolveName;
    // The network status is shared by both front ends.
    TunnelFrontEnd::Ports ports;
};

struct FrontEnds {
    std::shared_ptr<TunnelFrontEnd> tunnel;
    std::shared_ptr<ConnectionMonitorService> connectionMonitor;
    std::shared_ptr<StatusUIService> statusUI;  // owns the tunnel front end
    std::function<std::shared_ptr<WebFrontEnd>()> makeWebFrontEnd;
};

FrontEnds makeFrontEnds(Platform& platform, ProcessState& state, FrontEndParts parts);

}  // namespace quilvex

#pragma once
// The real web front end behind the shell's WebFrontEnd interface: the web view controller,
// scheme handler and host discovery over the headless web engine, the process's cookie store,
// web cache, front page server, proxy state and network status.
#include "app/Services.h"
#include "platform/Platform.h"
#include "platform/ProcessState.h"
#include "platform/UI.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

class NetworkStatus;
class WvCache;
class FPServer;
class TunnelsManager;

struct WebFrontEndWiring {
    std::shared_ptr<UI> ui;
    // The window alerts attach to (the manage-tunnels window); null: modal alerts.
    std::function<std::shared_ptr<Window>()> alertWindow;
    // The ring log line writer (absorbed failures).
    std::function<void(const std::string&)> note;
    std::shared_ptr<WvCache> cache;
    std::shared_ptr<FPServer> frontPage;
    std::shared_ptr<ServerAliasService> serverAlias;
    std::shared_ptr<ConnectionMonitorService> connectionMonitor;
    // The tunnels manager once loaded (null before), and the local DNS server's look-up.
    std::function<std::shared_ptr<TunnelsManager>()> tunnelsManager;
    std::function<void(const std::string&, std::function<void(std::optional<std::string>)>)> resolveName;
    // The network status the page requests wait on; null: the process's shared one.
    NetworkStatus* network = nullptr;
};

// The factory for AppServices::makeWebFrontEnd: each call returns a front end over the one
// web front end context of the process (created by the first call, on the main queue).
std::function<std::shared_ptr<WebFrontEnd>()> makeWebFrontEndFactory(Platform& platform, ProcessState& state,
                                                                     WebFrontEndWiring wiring);

}  // namespace quilvex

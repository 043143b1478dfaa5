#pragma once
// Internal to the proxy: what every client connection of one server generation shares, and
// the entry point of a client connection.
#include "network/http/ClientConnections.h"
#include "network/proxy/LocalHTTPSProxy.h"
#include "network/proxy/OriginConnector.h"

#include <memory>

namespace quilvex::proxy_detail {

struct ServerShared {
    ProcessState& state;
    ProxySettings settings;
    std::shared_ptr<OriginTls> tls;
    std::shared_ptr<ClientConnections> connections;
};

// Serves an accepted client connection on its socket's executor until it closes.
void startClientConnection(tcp::socket client, std::shared_ptr<ServerShared> server);

}  // namespace quilvex::proxy_detail

#pragma once
// Internal to the proxy: what every client connection of one server generation shares, and
// the entry point of a client connection.
#include "network/http/ClientConnections.h"
#include "network/proxy/LocalHTTPSProxy.h"
#include "network/proxy/OriginConnector.h"
#include "network/proxy/OriginPool.h"
#include "network/proxy/PreflightVerdicts.h"

#include <memory>

namespace quilvex::proxy_detail {

struct ServerShared {
    ProcessState& state;
    ProxySettings settings;
    std::shared_ptr<OriginTls> tls;
    std::shared_ptr<ClientConnections> connections;
    std::shared_ptr<OriginPool> pool;  // null: a new origin connection for every request
    std::shared_ptr<PreflightVerdicts> verdicts;
};

// Serves an accepted client connection on its socket's executor until it closes.
void startClientConnection(tcp::socket client, std::shared_ptr<ServerShared> server);

}  // namespace quilvex::proxy_detail

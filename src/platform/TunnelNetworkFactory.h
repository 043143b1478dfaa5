#pragma once
// Which adapter of the tunnel network port the provider uses: the direct one when the process
// has CAP_NET_ADMIN (root, or a test's own network namespace); otherwise the network helper's
// adapter, which asks the privileged helper on its socket.
#include "platform/TunnelNetwork.h"

#include <memory>
#include <string>

namespace quilvex {

// True when CAP_NET_ADMIN is in the process's effective set.
bool processHasNetAdmin();

// nullptr with `why` when no adapter can serve this process. `helperSocket`: where the network
// helper listens (its systemd socket unit's path unless a test says otherwise).
std::unique_ptr<TunnelNetwork> makeTunnelNetwork(std::string* why, const std::string& helperSocket = {});

}  // namespace quilvex

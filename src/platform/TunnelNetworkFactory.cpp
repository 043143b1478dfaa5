/*
 * Picks the tunnel network adapter for this process: the direct adapter when its effective
 * capabilities include CAP_NET_ADMIN, otherwise the helper's adapter on the given socket path or
 * the protocol's default path.
 */
#include "platform/TunnelNetworkFactory.h"

#include "platform/DirectTunnelNetwork.h"
#include "platform/HelperTunnelNetwork.h"

#include "NetworkHelperProtocol.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quilvex {

bool processHasNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed capability query counts as no capability, which leads to the helper's adapter.
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // The sets come as 32-bit words, so the capability's number selects a word (number / 32) and a
    // bit within it (number % 32).
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::unique_ptr<TunnelNetwork> makeTunnelNetwork(std::string*, const std::string& helperSocket) {
    if (processHasNetAdmin()) return std::make_unique<DirectTunnelNetwork>();
    // A missing helper shows at apply (notPermitted), after the registration already said so.
    return std::make_unique<HelperTunnelNetwork>(helperSocket.empty() ? nethelper::kNetworkHelperSocketPath : helperSocket);
}

}  // namespace quilvex

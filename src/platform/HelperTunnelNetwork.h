#pragma once
// The tunnel network settings port through the privileged network helper, for a provider
// without CAP_NET_ADMIN (every ordinary user's). One connection per tunnel: `apply` sends the
// settings and receives the TUN descriptor and the marked UDP socket over it; the connection
// stays open while the tunnel is up, and the helper undoes everything when it closes, also
// when this process dies. Contract as in TunnelNetwork.h.
#include "platform/TunnelNetwork.h"

#include <chrono>
#include <string>
#include <vector>

namespace quilvex {

class HelperTunnelNetwork final : public TunnelNetwork {
public:
    explicit HelperTunnelNetwork(std::string socketPath, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~HelperTunnelNetwork() override;

    std::variant<TunnelHandles, TunnelNetworkFailure> apply(const TunnelNetworkSettings& settings) override;
    void release() override;

private:
    std::string socketPath_;
    std::chrono::milliseconds timeout_;
    UniqueFd connection_;
};

// The "apply" request's fields for `settings`.
std::vector<std::string> helperRequestFields(const TunnelNetworkSettings& settings);

}  // namespace quilvex

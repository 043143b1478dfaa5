#pragma once
// The tunnel network port's direct adapter: the process itself makes the TUN device and sets
// its addresses, MTU and routes over rtnetlink. Works only with CAP_NET_ADMIN in the current
// network namespace (root, or a test's own namespace); the provider never has it in
// production, where the network helper's adapter stands in its place.
//
// What it does not do, by design: a default route (0.0.0.0/0, ::/0) is not installed (full-tunnel
// routing needs policy rules that keep the tunnel's own UDP traffic outside the tunnel: the
// helper's work), excluded routes and DNS servers are left alone. Those are listed in
// `skipped()` for the log.
#include "platform/TunnelNetwork.h"

#include <memory>
#include <string>
#include <vector>

namespace quilvex {

class DirectTunnelNetwork final : public TunnelNetwork {
public:
    // `namePattern`: the device's name, or a pattern with "%d" the kernel completes.
    explicit DirectTunnelNetwork(std::string namePattern = "qvx%d");
    ~DirectTunnelNetwork() override;

    std::variant<TunnelHandles, TunnelNetworkFailure> apply(const TunnelNetworkSettings& settings) override;
    void release() override;

    // Settings the adapter left to others, one short line each (no addresses of the user's).
    const std::vector<std::string>& skipped() const { return skipped_; }

private:
    std::string namePattern_;
    int interfaceIndex_ = 0;
    std::string interfaceName_;
    std::vector<IpPrefix> addedRoutes_;
    std::vector<IpPrefix> addedAddresses_;
    std::vector<std::string> skipped_;
};

// Opens the tunnel's UDP socket: dual-stack IPv6 where the kernel has IPv6 (roaming may cross
// families), else IPv4; bound to `port` (0: any), non-blocking, close-on-exec, with large
// buffers. The invalid descriptor with `why` set on failure.
UniqueFd openTunnelUdpSocket(std::uint16_t port, std::string* why);

}  // namespace quilvex

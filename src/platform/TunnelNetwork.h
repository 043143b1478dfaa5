#pragma once
// Tunnel network settings: the port through which the tunnel provider gets its TUN device and
// its UDP socket, with the interface addresses, MTU, routes and DNS servers applied on the
// system. On macOS the system does this for a packet tunnel; on Linux an adapter does:
//   - the direct adapter, when the calling process has CAP_NET_ADMIN (root, or a test's own
//     network namespace);
//   - the network helper's adapter, which asks the privileged helper and receives both
//     descriptors over the helper's socket.
//
// Contract, for every adapter:
//   - `apply` is called once per tunnel, from the provider's start-up thread, before any packet
//     moves; it blocks until the settings are in place or refused. It never leaves a partial
//     change behind when it fails.
//   - On success the caller owns both descriptors (non-blocking, close-on-exec). The settings
//     stay in place until `release` is called or the adapter is destroyed; for the helper's
//     adapter also when the process ends in any way (the helper watches its connection).
//   - `release` undoes everything `apply` did; it is idempotent and safe to call after a failed
//     `apply`. Not thread-safe: the provider calls both from one thread.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilvex {

// An address with a prefix length: "10.0.0.2/32", "::/0". The address keeps its host bits
// (an interface address), `network()` clears them (a route).
struct IpPrefix {
    boost::asio::ip::address address;
    std::uint8_t length = 0;

    // "ADDRESS/LEN" or "ADDRESS" (full length). A length above the family's maximum, a zone
    // index or anything else is refused.
    static std::optional<IpPrefix> parse(std::string_view text);
    std::string text() const;
    IpPrefix network() const;
    bool isV6() const { return address.is_v6(); }
    // 0.0.0.0/0 or ::/0.
    bool isDefaultRoute() const { return length == 0; }
    bool contains(const boost::asio::ip::address& other) const;
    friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

struct TunnelNetworkSettings {
    std::vector<IpPrefix> addresses;          // interface addresses ([Interface] Address)
    std::uint32_t mtu = 1420;                 // 576..65535 for IPv4 alone, 1280.. with IPv6
    std::vector<IpPrefix> routes;             // the peers' allowed IPs, routed into the tunnel
    std::vector<IpPrefix> excludedRoutes;     // ranges that bypass the tunnel ("directRanges")
    std::vector<boost::asio::ip::address> dnsServers;
    std::vector<std::string> dnsSearch;       // the configuration's DNS names that are not addresses
    std::optional<std::uint16_t> listenPort;  // the UDP socket's port; none: any
    // The family the peer's endpoint resolved to; the UDP socket is made for it (dual-stack
    // IPv6 when the kernel has IPv6, else IPv4).
    bool endpointIsV6 = false;

    friend bool operator==(const TunnelNetworkSettings&, const TunnelNetworkSettings&) = default;
};

// Closes on destruction; moved-from holds -1.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct TunnelHandles {
    UniqueFd tun;               // the TUN device (IFF_TUN | IFF_NO_PI, IFF_VNET_HDR where the kernel
                                // has it: TUNGETIFF tells), non-blocking
    UniqueFd udp;               // the tunnel's UDP socket, bound, non-blocking
    std::string interfaceName;  // the device's name, chosen by the adapter
    std::string dns{};          // which DNS manager took the servers, and which (for the status)
};

enum class TunnelNetworkError {
    noTunDevice,       // no TUN descriptor could be had (provider error couldNotDetermineFileDescriptor)
    settingsRefused,   // addresses, MTU, routes or DNS invalid or not applicable (couldNotSetNetworkSettings)
    notPermitted,      // the adapter has no right to change the network (helper missing or not approved)
    busy,              // another tunnel already holds the machine's tunnel settings
};

struct TunnelNetworkFailure {
    TunnelNetworkError error;
    std::string detail;  // for the ring log: never a key, never a configuration text
};

class TunnelNetwork {
public:
    virtual ~TunnelNetwork() = default;
    virtual std::variant<TunnelHandles, TunnelNetworkFailure> apply(const TunnelNetworkSettings& settings) = 0;
    virtual void release() = 0;
};

}  // namespace quilvex

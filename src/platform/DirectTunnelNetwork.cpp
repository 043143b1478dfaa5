#include "platform/DirectTunnelNetwork.h"

#include "platform/Netlink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilvex {

namespace {

TunnelNetworkFailure failure(TunnelNetworkError error, std::string detail) { return {error, std::move(detail)}; }

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void enlargeBuffer(int fd, int option, int forceOption, int size) {
    // The forced form passes the system's limit when we may; the plain one is the fallback.
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

}  // namespace

UniqueFd openTunnelUdpSocket(std::uint16_t port, std::string* why) {
    UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    bool v6 = static_cast<bool>(fd);
    if (v6) {
        int zero = 0;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) v6 = false;
    }
    if (!v6) fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        if (why) *why = errnoText("udp socket");
        return {};
    }
    enlargeBuffer(fd.get(), SO_RCVBUF, SO_RCVBUFFORCE, 4 << 20);
    enlargeBuffer(fd.get(), SO_SNDBUF, SO_SNDBUFFORCE, 4 << 20);
    int rc;
    if (v6) {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(port);
        local.sin6_addr = in6addr_any;
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    } else {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    if (rc != 0) {
        if (why) *why = errnoText("udp bind");
        return {};
    }
    return fd;
}

DirectTunnelNetwork::DirectTunnelNetwork(std::string namePattern) : namePattern_(std::move(namePattern)) {}

DirectTunnelNetwork::~DirectTunnelNetwork() { release(); }

std::variant<TunnelHandles, TunnelNetworkFailure> DirectTunnelNetwork::apply(const TunnelNetworkSettings& settings) {
    bool hasV6 = false;
    for (const auto& a : settings.addresses) hasV6 = hasV6 || a.isV6();
    if (settings.mtu < (hasV6 ? 1280u : 576u) || settings.mtu > 65535)
        return failure(TunnelNetworkError::settingsRefused, "mtu out of range");
    if (namePattern_.empty() || namePattern_.size() >= IFNAMSIZ)
        return failure(TunnelNetworkError::noTunDevice, "bad device name");

    UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!tun) return failure(TunnelNetworkError::noTunDevice, errnoText("open /dev/net/tun"));
    ifreq request{};
    // Virtio headers let the tunnel's loop take TCP super-packets and write joined ones; a
    // kernel without them gets the plain device.
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(request.ifr_name, namePattern_.c_str(), namePattern_.size());
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) {
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(tun.get(), TUNSETIFF, &request) != 0)
            return failure(TunnelNetworkError::noTunDevice, errnoText("TUNSETIFF"));
    }
    std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));

    std::string why;
    auto rt = netlink::RouteSocket::open(&why);
    if (!rt) return failure(TunnelNetworkError::settingsRefused, why);
    int index = rt->interfaceIndex(name);
    if (index == 0) return failure(TunnelNetworkError::noTunDevice, "device vanished");
    // From here on a failure undoes what was done; closing the descriptor removes the device
    // with its addresses and routes, `release` covers the descriptor kept open elsewhere.
    interfaceIndex_ = index;
    interfaceName_ = name;
    auto refuse = [&](const std::string& step, const netlink::Result& r) -> TunnelNetworkFailure {
        release();
        return failure(TunnelNetworkError::settingsRefused, step + ": " + r.text());
    };

    if (auto r = rt->setMtu(index, settings.mtu); !r) return refuse("mtu", r);
    for (const auto& address : settings.addresses) {
        if (auto r = rt->addAddress(index, address); !r) return refuse("address", r);
        addedAddresses_.push_back(address);
    }
    if (auto r = rt->setUp(index, true); !r) return refuse("link up", r);

    skipped_.clear();
    for (const auto& route : settings.routes) {
        if (route.isDefaultRoute()) {
            skipped_.push_back(std::string("default route (") + (route.isV6() ? "IPv6" : "IPv4") + ")");
            continue;
        }
        // The kernel made this one already for an interface address with the same prefix.
        bool implied = false;
        for (const auto& a : settings.addresses) implied = implied || a.network() == route.network();
        if (implied) continue;
        if (auto r = rt->addRoute({route, index, 0, 0}); !r) return refuse("route", r);
        addedRoutes_.push_back(route);
    }
    if (!settings.excludedRoutes.empty()) skipped_.push_back("excluded routes");
    if (!settings.dnsServers.empty()) skipped_.push_back("DNS servers");

    UniqueFd udp = openTunnelUdpSocket(settings.listenPort.value_or(0), &why);
    if (!udp) {
        release();
        return failure(TunnelNetworkError::settingsRefused, why);
    }
    return TunnelHandles{std::move(tun), std::move(udp), name};
}

void DirectTunnelNetwork::release() {
    if (interfaceIndex_ == 0) return;
    // Only while the index still names our device: once its descriptor closed, the device is
    // gone with its addresses and routes, and the index could name another one.
    char name[IF_NAMESIZE] = {};
    bool ours = ::if_indextoname(static_cast<unsigned>(interfaceIndex_), name) && interfaceName_ == name;
    if (auto rt = ours ? netlink::RouteSocket::open() : std::nullopt) {
        // Best effort: the device may be gone already (its descriptor closed), taking all with it.
        for (const auto& route : addedRoutes_) (void)rt->removeRoute({route, interfaceIndex_, 0, 0});
        for (const auto& address : addedAddresses_) (void)rt->removeAddress(interfaceIndex_, address);
        (void)rt->setUp(interfaceIndex_, false);
    }
    addedRoutes_.clear();
    addedAddresses_.clear();
    interfaceIndex_ = 0;
}

}  // namespace quilvex

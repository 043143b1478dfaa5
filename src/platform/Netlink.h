#pragma once
// A small rtnetlink client: links, addresses and routes of the calling process's network
// namespace, each request acknowledged by the kernel before the call returns. Used by the
// direct tunnel network adapter and by the privileged network helper; no shelling out to `ip`.
//
// One RouteSocket per thread (requests are sequenced on it); every call blocks for at most a
// few milliseconds, the kernel answers rtnetlink requests synchronously. Needs CAP_NET_ADMIN
// for every change; reading needs nothing.
#include "platform/TunnelNetwork.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::netlink {

// The outcome of one request: 0 when acknowledged, else the kernel's errno (or the socket's).
struct Result {
    int error = 0;
    explicit operator bool() const { return error == 0; }
    std::string text() const;  // strerror of `error`, for the ring log
};

// One rtnetlink message being built: header, fixed payload, then attributes (nested ones too).
class Message {
public:
    Message(std::uint16_t type, std::uint16_t flags);
    // The fixed part after the header (ifinfomsg, ifaddrmsg, rtmsg, fib_rule_hdr...).
    template <typename T>
    T& payload() {
        if (bytes_.size() < headerSize() + sizeof(T)) bytes_.resize(headerSize() + sizeof(T));
        return *reinterpret_cast<T*>(bytes_.data() + headerSize());
    }
    void attribute(std::uint16_t type, const void* data, std::size_t size);
    void attributeU32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }
    void attributeString(std::uint16_t type, const std::string& value) { attribute(type, value.c_str(), value.size() + 1); }
    void attributeAddress(std::uint16_t type, const boost::asio::ip::address& address);
    // Nested attributes: everything added between begin and end goes inside.
    std::size_t beginNested(std::uint16_t type);
    void endNested(std::size_t start);

    // The finished message with its length and the given sequence number.
    std::vector<std::uint8_t>& finish(std::uint32_t sequence);

private:
    static std::size_t headerSize();
    std::vector<std::uint8_t> bytes_;
};

struct RouteSpec {
    IpPrefix destination;        // host bits are cleared before sending
    int interfaceIndex = 0;      // the route's device
    std::uint32_t table = 0;     // 0: the main table
    std::uint32_t metric = 0;    // 0: none given
};

class RouteSocket {
public:
    // nullopt with `why` when the socket cannot be made.
    static std::optional<RouteSocket> open(std::string* why = nullptr);
    RouteSocket(RouteSocket&&) = default;
    RouteSocket& operator=(RouteSocket&&) = default;

    // Sends one request with NLM_F_ACK set and waits for its acknowledgement.
    [[nodiscard]] Result transact(Message& message);

    // The index of a link by name; 0 when there is none.
    int interfaceIndex(const std::string& name) const;

    [[nodiscard]] Result setMtu(int interfaceIndex, std::uint32_t mtu);
    [[nodiscard]] Result setUp(int interfaceIndex, bool up);
    // The interface address with its prefix length (for IPv4 also the peer-less broadcast-free form).
    [[nodiscard]] Result addAddress(int interfaceIndex, const IpPrefix& address);
    [[nodiscard]] Result removeAddress(int interfaceIndex, const IpPrefix& address);
    // A unicast route through the device, link scope (the tunnel has no gateway). Adding a route
    // that exists already is refused with EEXIST.
    [[nodiscard]] Result addRoute(const RouteSpec& route);
    [[nodiscard]] Result removeRoute(const RouteSpec& route);

private:
    explicit RouteSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    Message routeMessage(std::uint16_t type, std::uint16_t flags, const RouteSpec& route);
    Message addressMessage(std::uint16_t type, std::uint16_t flags, int interfaceIndex, const IpPrefix& address);

    UniqueFd fd_;
    std::uint32_t sequence_ = 1;
};

}  // namespace quilvex::netlink

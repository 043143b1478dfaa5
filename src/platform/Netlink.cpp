/*
 * Builds rtnetlink requests byte by byte and sends them one at a time over a NETLINK_ROUTE socket,
 * waiting for each acknowledgement. A Message holds the header, then the fixed payload reached
 * through payload<T>(), then 4-byte-aligned attributes appended at the end. payload must therefore
 * be taken before any attribute is added, or it would overlay them. Each link, address and route
 * call builds one Message and hands it to transact, which stamps the length and sequence through
 * finish.
 */
#include "platform/Netlink.h"

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilvex::netlink {

std::string Result::text() const { return error == 0 ? std::string("ok") : std::string(std::strerror(error)); }

// NLM_F_REQUEST and NLM_F_ACK are always added to the caller's flags, so every request draws an
// acknowledgement for transact to wait on. Length and sequence stay zero until finish.
Message::Message(std::uint16_t type, std::uint16_t flags) : bytes_(headerSize(), 0) {
    auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
}

std::size_t Message::headerSize() { return NLMSG_HDRLEN; }

// Pads the message to 4 bytes, then appends RTA_SPACE(size) zeroed bytes; rta_len counts the
// header and data without the tail padding. Example: a 4-byte value takes 8 bytes with rta_len 8,
// and eth0 plus its NUL takes 12 bytes with rta_len 9.
void Message::attribute(std::uint16_t type, const void* data, std::size_t size) {
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    std::size_t at = bytes_.size();
    bytes_.resize(at + RTA_SPACE(size), 0);
    auto* rta = reinterpret_cast<rtattr*>(bytes_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    if (size > 0) std::memcpy(RTA_DATA(rta), data, size);
}

void Message::attributeAddress(std::uint16_t type, const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        attribute(type, bytes.data(), bytes.size());
    } else {
        auto bytes = address.to_v6().to_bytes();
        attribute(type, bytes.data(), bytes.size());
    }
}

// Returns the offset of an empty attribute header flagged NLA_F_NESTED. endNested later sets its
// length to everything appended since, so the calls must pair in stack order.
std::size_t Message::beginNested(std::uint16_t type) {
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    std::size_t at = bytes_.size();
    attribute(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
    return at;
}

void Message::endNested(std::size_t start) {
    auto* rta = reinterpret_cast<rtattr*>(bytes_.data() + start);
    rta->rta_len = static_cast<unsigned short>(bytes_.size() - start);
}

// The returned reference points into the message, so the message must outlive the send.
std::vector<std::uint8_t>& Message::finish(std::uint32_t sequence) {
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
    header->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    header->nlmsg_seq = sequence;
    return bytes_;
}

std::optional<RouteSocket> RouteSocket::open(std::string* why) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) {
        if (why) *why = std::string("netlink socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // A zeroed address leaves nl_pid 0, so the kernel picks the socket's port id.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (why) *why = std::string("netlink bind: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Extended acknowledgements make the kernel's refusals more telling; not needed otherwise.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    return RouteSocket(std::move(fd));
}

Result RouteSocket::transact(Message& message) {
    // Each call takes the next sequence number, so an acknowledgement can be matched to its own
    // request.
    std::uint32_t sequence = sequence_++;
    auto& bytes = message.finish(sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return {errno};

    // The acknowledgement: an NLMSG_ERROR with our sequence number (error 0 is success).
    // Messages of other sequences (a late answer to an earlier request) are skipped.
    alignas(nlmsghdr) std::uint8_t buffer[8192];
    // At most 64 datagrams are read, each after a wait of up to 2 s. A wait with nothing to read
    // gives ETIMEDOUT, and 64 datagrams without our acknowledgement give EPROTO. An interrupted
    // wait also uses up a round.
    for (int rounds = 0; rounds < 64; ++rounds) {
        pollfd p{fd_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, 2000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {ETIMEDOUT};
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno};
        }
        int length = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_seq != sequence || h->nlmsg_type != NLMSG_ERROR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {EPROTO};
            auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
            // The kernel stores a negative errno, or 0 on success, so negating it yields the
            // Result's error.
            return {-err->error};
        }
    }
    return {EPROTO};
}

int RouteSocket::interfaceIndex(const std::string& name) const {
    return static_cast<int>(::if_nametoindex(name.c_str()));
}

Result RouteSocket::setMtu(int index, std::uint32_t mtu) {
    Message m(RTM_NEWLINK, 0);
    auto& info = m.payload<ifinfomsg>();
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    m.attributeU32(IFLA_MTU, mtu);
    return transact(m);
}

Result RouteSocket::setUp(int index, bool up) {
    Message m(RTM_NEWLINK, 0);
    auto& info = m.payload<ifinfomsg>();
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = up ? IFF_UP : 0;
    // ifi_change masks the flags, so only IFF_UP is set or cleared and every other link flag stays
    // as it is.
    info.ifi_change = IFF_UP;
    return transact(m);
}

Message RouteSocket::addressMessage(std::uint16_t type, std::uint16_t flags, int index, const IpPrefix& address) {
    Message m(type, flags);
    auto& a = m.payload<ifaddrmsg>();
    a.ifa_family = static_cast<unsigned char>(address.isV6() ? AF_INET6 : AF_INET);
    a.ifa_prefixlen = address.length;
    a.ifa_scope = RT_SCOPE_UNIVERSE;
    a.ifa_index = static_cast<unsigned>(index);
    m.attributeAddress(IFA_LOCAL, address.address);
    m.attributeAddress(IFA_ADDRESS, address.address);
    if (address.isV6()) {
        // No duplicate address detection: the tunnel's address is ours alone, and a tentative
        // address could not be used for the first seconds.
        std::uint32_t extFlags = IFA_F_NODAD;
        m.attributeU32(IFA_FLAGS, extFlags);
    }
    return m;
}

Result RouteSocket::addAddress(int index, const IpPrefix& address) {
    // NLM_F_EXCL makes an address that is already present fail with EEXIST instead of being
    // replaced.
    auto m = addressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, address);
    return transact(m);
}

Result RouteSocket::removeAddress(int index, const IpPrefix& address) {
    auto m = addressMessage(RTM_DELADDR, 0, index, address);
    return transact(m);
}

Message RouteSocket::routeMessage(std::uint16_t type, std::uint16_t flags, const RouteSpec& route) {
    Message m(type, flags);
    auto& r = m.payload<rtmsg>();
    IpPrefix destination = route.destination.network();
    r.rtm_family = static_cast<unsigned char>(destination.isV6() ? AF_INET6 : AF_INET);
    r.rtm_dst_len = destination.length;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = RT_SCOPE_LINK;
    r.rtm_type = RTN_UNICAST;
    // The header's table field is one byte. 0 maps to the main table, 1 to 255 go in as they are,
    // and larger ids put RT_TABLE_UNSPEC there with the real id in RTA_TABLE below. Example: table
    // 1000 sends RT_TABLE_UNSPEC plus RTA_TABLE 1000.
    r.rtm_table = route.table == 0     ? static_cast<unsigned char>(RT_TABLE_MAIN)
                  : route.table < 256 ? static_cast<unsigned char>(route.table)
                                      : static_cast<unsigned char>(RT_TABLE_UNSPEC);
    // A default route (prefix length 0) carries no RTA_DST.
    if (destination.length > 0) m.attributeAddress(RTA_DST, destination.address);
    m.attributeU32(RTA_OIF, static_cast<std::uint32_t>(route.interfaceIndex));
    if (route.table >= 256) m.attributeU32(RTA_TABLE, route.table);
    // A metric of 0 sends no RTA_PRIORITY, leaving the priority to the kernel.
    if (route.metric != 0) m.attributeU32(RTA_PRIORITY, route.metric);
    return m;
}

Result RouteSocket::addRoute(const RouteSpec& route) {
    auto m = routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
    return transact(m);
}

Result RouteSocket::removeRoute(const RouteSpec& route) {
    auto m = routeMessage(RTM_DELROUTE, 0, route);
    return transact(m);
}

}  // namespace quilvex::netlink

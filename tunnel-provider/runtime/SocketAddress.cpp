/*
 * Converts between raw socket addresses and boost UDP endpoints. Reading turns an IPv4-mapped IPv6
 * address back into plain IPv4. Writing maps an IPv4 address into IPv6 when the socket is IPv6, so
 * one endpoint value stands for a peer whichever socket family carries it.
 */
#include "SocketAddress.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quilvex::tunnel {

// The length is checked against the full structure before the cast. An unknown family or a short
// length gives a default-constructed Endpoint.
Endpoint endpointFromSockaddr(const void* address, std::size_t length) {
    auto* family = static_cast<const sockaddr*>(address);
    if (family->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        auto* in = static_cast<const sockaddr_in*>(address);
        return {boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
    }
    if (family->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        auto* in6 = static_cast<const sockaddr_in6*>(address);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
        // The scope id is kept, so link-local addresses keep their interface.
        boost::asio::ip::address_v6 v6(bytes, in6->sin6_scope_id);
        if (v6.is_v4_mapped())
            return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), ntohs(in6->sin6_port)};
        return {v6, ntohs(in6->sin6_port)};
    }
    return {};
}

// out must have room for a sockaddr_in6. Returns the bytes written, or 0 with nothing written for
// an IPv6 address on an IPv4 socket.
std::size_t sockaddrFromEndpoint(const Endpoint& endpoint, bool socketIsV6, void* out) {
    auto address = endpoint.address();
    if (socketIsV6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(endpoint.port());
        auto v6 = address.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                                  : address.to_v6();
        auto bytes = v6.to_bytes();
        std::memcpy(in6.sin6_addr.s6_addr, bytes.data(), 16);
        in6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
        std::memcpy(out, &in6, sizeof in6);
        return sizeof in6;
    }
    if (!address.is_v4()) return 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(endpoint.port());
    in.sin_addr.s_addr = htonl(address.to_v4().to_uint());
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
}

}  // namespace quilvex::tunnel

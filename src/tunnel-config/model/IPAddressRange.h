#pragma once
// Small value types of the configuration model: an address range ("10.0.0.2/32"), a peer
// endpoint ("vpn.example:51820", "[2001:db8::1]:51820") and a DNS server address.
// Addresses are Asio address values (4 or 16 bytes), never text.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quilvex {

using IPAddress = boost::asio::ip::address;

// Strict literal parsers (dotted quad; RFC 4291 text without a zone index).
std::optional<boost::asio::ip::address_v4> parseIPv4Literal(std::string_view text);
std::optional<boost::asio::ip::address_v6> parseIPv6Literal(std::string_view text);
// IPv4 first, then IPv6.
std::optional<IPAddress> parseIPLiteral(std::string_view text);
// The standard text form (IPv6 compressed, no brackets).
std::string ipAddressText(const IPAddress& address);

struct IPAddressRange {
    IPAddress address;
    std::uint8_t networkPrefixLength = 0;

    // "ADDRESS" or "ADDRESS/PREFIX". A prefix above the family's maximum (32 or 128) is
    // lowered to it; a prefix that is not a decimal 0-255 makes the text invalid.
    static std::optional<IPAddressRange> fromText(std::string_view text);
    // "ADDRESS/PREFIX", the prefix always written.
    std::string toText() const;

    friend bool operator==(const IPAddressRange& a, const IPAddressRange& b);
    std::size_t hash() const;
};

struct Endpoint {
    // A host name (kept as written), an IPv4 or an IPv6 address.
    using Host = std::variant<std::string, boost::asio::ip::address_v4, boost::asio::ip::address_v6>;

    Host host;
    std::uint16_t port = 0;

    // "HOST:PORT" or "[HOST]:PORT"; an IPv6 address must be in brackets.
    static std::optional<Endpoint> fromText(std::string_view text);
    // "HOST:PORT"; IPv6 addresses (and host names that need them) in brackets.
    std::string toText() const;
    // The host alone, without brackets.
    std::string hostText() const;

    friend bool operator==(const Endpoint& a, const Endpoint& b);
    std::size_t hash() const;
};

struct DNSServer {
    IPAddress address;

    // An IPv4 or IPv6 literal.
    static std::optional<DNSServer> fromText(std::string_view text);
    std::string toText() const;

    friend bool operator==(const DNSServer& a, const DNSServer& b);
};

}  // namespace quilvex

template <>
struct std::hash<quilvex::IPAddressRange> {
    std::size_t operator()(const quilvex::IPAddressRange& r) const noexcept { return r.hash(); }
};
template <>
struct std::hash<quilvex::Endpoint> {
    std::size_t operator()(const quilvex::Endpoint& e) const noexcept { return e.hash(); }
};

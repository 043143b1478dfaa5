/*
 * Parses and prints the configuration model's address ranges, endpoints and DNS servers, and gives
 * them equality and hashing. Text goes through the literal parsers, which copy it into a
 * NUL-terminated string for inet_pton, and addresses come back out through inet_ntop in
 * ipAddressText. Equality compares family and raw bytes, and each hash mixes the same parts
 * through mix, so values that compare equal also hash equal.
 */
#include "tunnel-config/model/IPAddressRange.h"

#include "tunnel-config/model/Decimal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace quilvex {
namespace {

// A NUL inside would end the text early for inet_pton: such text is never a literal.
bool toCString(std::string_view text, std::string& out) {
    if (text.find('\0') != std::string_view::npos) return false;
    out.assign(text);
    return true;
}

// Folds v into h; h is shifted both ways into the sum, so the result depends on the order in which
// values are mixed.
std::size_t mix(std::size_t h, std::size_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::size_t hashBytes(std::size_t h, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = mix(h, p[i]);
    return h;
}

// The seed 4 or 6 keeps the two families apart, and only the raw bytes follow. This matches
// sameAddress, which also ignores the IPv6 zone index.
std::size_t hashAddress(const IPAddress& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return hashBytes(4, b.data(), b.size());
    }
    const auto b = a.to_v6().to_bytes();
    return hashBytes(6, b.data(), b.size());
}

// Same family and same bytes; an IPv6 zone index plays no part.
bool sameAddress(const IPAddress& a, const IPAddress& b) {
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4()) return a.to_v4() == b.to_v4();
    return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

// Letters, digits and the listed punctuation pass. Anything else, such as a space, '/', '%' or
// '@', makes Endpoint::fromText refuse the host.
bool isURLHostCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parseIPv4Literal(std::string_view text) {
    std::string s;
    if (!toCString(text, s)) return std::nullopt;
    boost::asio::ip::address_v4::bytes_type bytes;
    // inet_pton returns 1 only for a full dotted quad. It writes the four bytes in network order,
    // the order Asio's bytes_type holds.
    if (::inet_pton(AF_INET, s.c_str(), bytes.data()) != 1) return std::nullopt;
    return boost::asio::ip::address_v4(bytes);
}

std::optional<boost::asio::ip::address_v6> parseIPv6Literal(std::string_view text) {
    std::string s;
    if (!toCString(text, s)) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes;
    if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
    return boost::asio::ip::address_v6(bytes);
}

std::optional<IPAddress> parseIPLiteral(std::string_view text) {
    if (auto v4 = parseIPv4Literal(text)) return IPAddress(*v4);
    if (auto v6 = parseIPv6Literal(text)) return IPAddress(*v6);
    return std::nullopt;
}

std::string ipAddressText(const IPAddress& address) {
    // buf starts zeroed, so if inet_ntop fails the result is an empty string, not unset bytes.
    char buf[INET6_ADDRSTRLEN] = {};
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
    } else {
        const auto b = address.to_v6().to_bytes();
        ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
    }
    return buf;
}

// --- IPAddressRange

std::optional<IPAddressRange> IPAddressRange::fromText(std::string_view text) {
    const auto slash = text.rfind('/');
    const std::string_view addressPart = slash == std::string_view::npos ? text : text.substr(0, slash);
    const auto address = parseIPLiteral(addressPart);
    if (!address) return std::nullopt;
    const std::uint8_t maximum = address->is_v4() ? 32 : 128;
    IPAddressRange range{*address, maximum};
    if (slash != std::string_view::npos) {
        const auto prefix = parseUnsignedDecimal(text.substr(slash + 1), 255);
        if (!prefix) return std::nullopt;
        range.networkPrefixLength = static_cast<std::uint8_t>(std::min<std::uint64_t>(*prefix, maximum));
    }
    return range;
}

std::string IPAddressRange::toText() const {
    return ipAddressText(address) + "/" + std::to_string(networkPrefixLength);
}

bool operator==(const IPAddressRange& a, const IPAddressRange& b) {
    // Compares the prefix first, then the family and bytes through sameAddress; hash() mixes the
    // same two parts.
    return a.networkPrefixLength == b.networkPrefixLength && sameAddress(a.address, b.address);
}

std::size_t IPAddressRange::hash() const {
    return mix(hashAddress(address), networkPrefixLength);
}

// --- Endpoint

std::optional<Endpoint> Endpoint::fromText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view host, portText;
    // A bracketed host runs to the first ']', which must be followed at once by ':'. For example,
    // "[fd00::1]80" and "[fd00::1]" both fail.
    if (text.front() == '[') {
        const auto close = text.find(']', 1);
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        portText = text.substr(close + 2);
    } else {
        // Without brackets the first colon splits host from port. A bare IPv6 address such as
        // "fd00::1:51820" therefore leaves "fd00" as the host and a port text that is not decimal,
        // and it fails.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // The port must be decimal 0-65535 with an optional '+', and it is checked before the host.
    const auto port = parseUInt16(portText);
    if (!port) return std::nullopt;
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return isURLHostCharacter(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    Endpoint e;
    e.port = *port;
    if (auto v4 = parseIPv4Literal(host))
        e.host = *v4;
    else if (auto v6 = parseIPv6Literal(host))
        e.host = *v6;
    else
        e.host = std::string(host);
    return e;
}

std::string Endpoint::hostText() const {
    if (const auto* name = std::get_if<std::string>(&host)) return *name;
    if (const auto* v4 = std::get_if<boost::asio::ip::address_v4>(&host)) return ipAddressText(*v4);
    return ipAddressText(std::get<boost::asio::ip::address_v6>(host));
}

std::string Endpoint::toText() const {
    // A name read from between brackets may hold ":" or start with "[": it needs its brackets
    // back to read the same again. IPv6 addresses always have them.
    const std::string h = hostText();
    const bool bracketed = std::holds_alternative<boost::asio::ip::address_v6>(host) ||
                           (std::holds_alternative<std::string>(host) &&
                            (h.find(':') != std::string::npos || h.starts_with('[')));
    std::string out;
    // The eight extra characters cover two brackets, the colon and up to five port digits.
    out.reserve(h.size() + 8);
    if (bracketed) out.push_back('[');
    out.append(h);
    if (bracketed) out.push_back(']');
    out.push_back(':');
    out.append(std::to_string(port));
    return out;
}

bool operator==(const Endpoint& a, const Endpoint& b) {
    // Comparing variant indexes first makes the std::get on b below valid. IPv6 hosts are compared
    // by bytes alone, so a zone index does not count; names and IPv4 addresses use the variant's
    // own equality.
    if (a.port != b.port || a.host.index() != b.host.index()) return false;
    if (const auto* v6 = std::get_if<boost::asio::ip::address_v6>(&a.host))
        return v6->to_bytes() == std::get<boost::asio::ip::address_v6>(b.host).to_bytes();
    return a.host == b.host;
}

std::size_t Endpoint::hash() const {
    // Starting from the variant index keeps a name apart from an address of the same value; the
    // port is mixed in last.
    std::size_t h = host.index();
    if (const auto* name = std::get_if<std::string>(&host))
        h = mix(h, std::hash<std::string>{}(*name));
    else if (const auto* v4 = std::get_if<boost::asio::ip::address_v4>(&host))
        h = mix(h, hashAddress(*v4));
    else
        h = mix(h, hashAddress(std::get<boost::asio::ip::address_v6>(host)));
    return mix(h, port);
}

// --- DNSServer

std::optional<DNSServer> DNSServer::fromText(std::string_view text) {
    // Only address literals are accepted; a host name gives nullopt.
    if (auto a = parseIPLiteral(text)) return DNSServer{*a};
    return std::nullopt;
}

std::string DNSServer::toText() const { return ipAddressText(address); }

bool operator==(const DNSServer& a, const DNSServer& b) { return sameAddress(a.address, b.address); }

}  // namespace quilvex

/*
 * Validates the fields of an apply request into a HelperSettings. parseSettings walks key/value
 * pairs and parses addresses and prefixes through inet_pton, storing them back as inet_ntop text.
 * Domains go through parseDomain and numbers through parseNumber, and the first bad value rejects
 * the whole request with a readable reason. deviceRoutes is then computed as each non-default
 * route less the excluded ranges. Cuts keeps the exclusions sorted so that those covering or lying
 * inside a route are found by binary search, and subtract halves a route until no piece straddles
 * an exclusion.
 */
#include "HelperSettings.h"

#include "NetworkHelperProtocol.h"
#include "NoFollow.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quilvex::nethelper {
namespace {

// The five-character limit stops long digit strings before from_chars. The parse must use all of
// the text and stay within max, so "00080" gives 80, while "80x" fails, as does "65536" with max
// 65535.
bool parseNumber(const std::string& text, unsigned max, unsigned& out) {
    if (text.empty() || text.size() > 5) return false;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    return err == std::errc{} && end == text.data() + text.size() && out <= max;
}

struct Address {
    bool v6 = false;
    unsigned char bytes[16] = {};
};

std::optional<Address> parseAddress(const std::string& text) {
    Address a;
    // The character filter rejects anything but digits, hex letters, dots and colons before
    // inet_pton sees it, such as spaces or a '%' zone suffix. IPv4 is tried first, and v6 is set
    // only for the second attempt.
    if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return std::nullopt;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes) == 1) return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) return a;
    return std::nullopt;
}

std::string canonical(const Address& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes, buf, sizeof buf);
    // inet_ntop writes the canonical text, so "2001:DB8:0:0::1" comes back as "2001:db8::1".
    return buf;
}

// Refuses a first octet of 0 or 127 and everything from 224 up, which covers multicast and
// 255.255.255.255.
bool usableV4(const unsigned char* b) { return b[0] != 0 && b[0] != 127 && b[0] < 224; }

// Addresses no tunnel interface or resolver may use: unspecified, loopback, multicast,
// IPv4 broadcast; in IPv6 also an IPv4 address carried inside one (::ffff:127.0.0.1 is
// loopback all the same, and so is ::127.0.0.1), judged as that IPv4 address.
bool usableHostAddress(const Address& a) {
    if (!a.v6) return usableV4(a.bytes);
    static const unsigned char zero[10] = {};
    const bool mapped = a.bytes[10] == 0xff && a.bytes[11] == 0xff;
    const bool compatible = a.bytes[10] == 0 && a.bytes[11] == 0;
    // :: and ::1 are compatible-form too: 0.0.0.0 and 0.0.0.1, both refused below.
    if (std::memcmp(a.bytes, zero, sizeof zero) == 0 && (mapped || compatible)) return usableV4(a.bytes + 12);
    // Outside the two embedded forms, only a leading 0xff byte, IPv6 multicast, is refused.
    return a.bytes[0] != 0xff;
}

struct Network {
    Address address;  // host bits clear
    unsigned length = 0;
};

// The prefix's network text is read, so the address has its host bits clear as Network requires;
// for IPv4 the bytes past the fourth stay zero, which before and the binary searches rely on.
Network networkOf(const Prefix& p) {
    Network n;
    n.address.v6 = p.v6;
    ::inet_pton(p.v6 ? AF_INET6 : AF_INET, p.network.c_str(), n.address.bytes);
    n.length = p.length;
    return n;
}

bool contains(const Network& outer, const Network& inner) {
    if (outer.address.v6 != inner.address.v6 || outer.length > inner.length) return false;
    unsigned whole = outer.length / 8, rest = outer.length % 8;
    if (std::memcmp(outer.address.bytes, inner.address.bytes, whole) != 0) return false;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    // rest == 0 is tested first, so for a /128 outer, where whole is 16, the byte past the array
    // is never read.
    return rest == 0 || (outer.address.bytes[whole] & mask) == (inner.address.bytes[whole] & mask);
}

// `route` less every range in `cut`, as the fewest prefixes a halving of `route` gives; false
// once `out` holds more than `limit`.
bool subtract(const Network& route, const std::vector<const Network*>& cut, std::vector<Network>& out, std::size_t limit) {
    std::vector<const Network*> inside;
    for (const Network* c : cut) {
        // A cut that contains the whole route removes it and adds nothing. A cut equal to the
        // route is caught here too, so every cut kept in inside is strictly longer.
        if (contains(*c, route)) return true;
        if (contains(route, *c)) inside.push_back(c);
    }
    if (inside.empty()) {
        out.push_back(route);
        return out.size() <= limit;
    }
    // Every range left lies strictly inside `route`, so it has a bit left to halve on.
    for (int half = 0; half < 2; ++half) {
        Network part = route;
        part.length = route.length + 1;
        // The second half sets the bit just below the route's prefix, bit route.length counted
        // from the top of byte 0.
        if (half) part.address.bytes[route.length / 8] |= static_cast<unsigned char>(0x80 >> (route.length % 8));
        if (!subtract(part, inside, out, limit)) return false;
    }
    return true;
}

bool before(const Network& a, const Network& b) {
    // IPv4 sorts before IPv6, then by address bytes, then the shorter prefix first, so a range
    // sorts just ahead of the longer ranges that share its address.
    if (a.address.v6 != b.address.v6) return !a.address.v6;
    if (int c = std::memcmp(a.address.bytes, b.address.bytes, 16)) return c < 0;
    return a.length < b.length;
}

Network truncated(Network n, unsigned length) {
    for (unsigned i = 0; i < 16; ++i) {
        unsigned bits = length > i * 8 ? std::min(8u, length - i * 8) : 0;
        n.address.bytes[i] &= static_cast<unsigned char>(bits == 0 ? 0 : 0xFF << (8 - bits));
    }
    n.length = length;
    return n;
}

// The excluded ranges sorted, so that the ones that touch a route are found without a pass
// over all of them for every route (both lists may hold thousands).
class Cuts {
public:
    explicit Cuts(std::vector<Network> ranges) : sorted_(std::move(ranges)) { std::sort(sorted_.begin(), sorted_.end(), before); }

    bool covers(const Network& route) const {
        // An excluded range covers the route exactly when it equals one of the route's
        // truncations, from length 0 to the route's own, so route.length + 1 binary searches
        // replace a pass over every range.
        for (unsigned length = 0; length <= route.length; ++length)
            if (std::binary_search(sorted_.begin(), sorted_.end(), truncated(route, length), before)) return true;
        return false;
    }
    // The ranges strictly inside `route`: they sort next to each other, from its own address on.
    std::vector<const Network*> inside(const Network& route) const {
        std::vector<const Network*> out;
        Network from = route;
        from.length = 0;
        // Starting at length 0 lands on the first range whose address is not below the route's,
        // shorter ones sharing it included. The probe takes at least the route's length, so
        // contains tests only the route's prefix bits; the first range outside the route ends the
        // run, and only longer ones are kept.
        for (auto it = std::lower_bound(sorted_.begin(), sorted_.end(), from, before); it != sorted_.end(); ++it) {
            Network probe = *it;
            probe.length = std::max(it->length, route.length);
            if (!contains(route, probe)) break;
            if (it->length > route.length) out.push_back(&*it);
        }
        return out;
    }

private:
    std::vector<Network> sorted_;
};

Prefix prefixOf(const Network& n) {
    std::string text = canonical(n.address);
    // Both texts are the cleared network's, since the pieces carry no host bits.
    return Prefix{n.address.v6, text, text, n.length};
}

}  // namespace

std::optional<Prefix> parsePrefix(const std::string& text) {
    auto slash = text.find('/');
    // A prefix needs an explicit length; a bare address is refused.
    if (slash == std::string::npos) return std::nullopt;
    auto address = parseAddress(text.substr(0, slash));
    if (!address) return std::nullopt;
    unsigned length = 0;
    if (!parseNumber(text.substr(slash + 1), address->v6 ? 128 : 32, length)) return std::nullopt;
    Prefix p{address->v6, canonical(*address), {}, length};
    Address net = *address;
    for (unsigned i = 0; i < 16; ++i) {
        unsigned bits = length > i * 8 ? std::min(8u, length - i * 8) : 0;
        net.bytes[i] &= static_cast<unsigned char>(bits == 0 ? 0 : 0xFF << (8 - bits));
    }
    p.network = canonical(net);
    return p;
}

bool HelperSettings::hasV6() const {
    for (const auto& a : addresses)
        if (a.v6) return true;
    return false;
}

bool HelperSettings::fullTunnelV4() const {
    for (const auto& r : routes)
        if (!r.v6 && r.isDefault()) return true;
    return false;
}

bool HelperSettings::fullTunnelV6() const {
    for (const auto& r : routes)
        if (r.v6 && r.isDefault()) return true;
    return false;
}

std::optional<std::string> parseDomain(const std::string& text) {
    std::string d = text;
    // One trailing dot is dropped. A second one leaves an empty last label that is refused below,
    // so "a.." fails while "Example.COM." becomes "example.com".
    if (!d.empty() && d.back() == '.') d.pop_back();
    if (d.empty() || d.size() > 253) return std::nullopt;
    std::size_t label = 0;
    for (char& c : d) {
        if (c == '.') {
            // An empty label, from a leading dot or two dots in a row, is refused.
            if (label == 0) return std::nullopt;
            label = 0;
            continue;
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return std::nullopt;
    }
    if (label == 0) return std::nullopt;
    return d;
}

std::variant<HelperSettings, std::string> parseSettings(const std::vector<std::string>& fields) {
    // Keys may repeat, each repetition adding to its list, except the MTU and the listen port,
    // which may appear once each.
    if (fields.size() % 2 != 0) return std::string("fields do not pair up");
    HelperSettings s;
    bool mtuSeen = false;
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        const std::string& key = fields[i];
        const std::string& value = fields[i + 1];
        if (key == kKeyAddress) {
            auto p = parsePrefix(value);
            if (!p) return "not an interface address: " + privileged::printable(value);
            // The canonical text is parsed again to judge the address bytes, and a /0 interface
            // address is refused along with unusable ones.
            auto a = parseAddress(p->address);
            if (!usableHostAddress(*a) || p->isDefault()) return "address outside any usable range: " + p->text();
            if (s.addresses.size() == kMaxAddresses) return std::string("too many addresses");
            s.addresses.push_back(*p);
        } else if (key == kKeyRoute || key == kKeyExclude) {
            auto p = parsePrefix(value);
            if (!p) return "not a route: " + privileged::printable(value);
            auto& list = key == kKeyRoute ? s.routes : s.excluded;
            // The limit applies separately to the routes and to the excluded ranges.
            if (list.size() == kMaxRoutes) return "more than " + std::to_string(kMaxRoutes) + " " + key + " entries";
            list.push_back(*p);
        } else if (key == kKeyDns) {
            auto a = parseAddress(value);
            if (!a || !usableHostAddress(*a)) return "not a DNS server address: " + privileged::printable(value);
            if (s.dns.size() == kMaxDnsServers) return std::string("too many DNS servers");
            s.dns.push_back(canonical(*a));
            s.dnsV6.push_back(a->v6);
        } else if (key == kKeyDnsSearch) {
            auto d = parseDomain(value);
            if (!d) return "not a search domain: " + privileged::printable(value);
            if (s.dnsSearch.size() == kMaxDnsSearch) return std::string("too many search domains");
            s.dnsSearch.push_back(*d);
        } else if (key == kKeyMtu) {
            if (mtuSeen || !parseNumber(value, 65535, s.mtu)) return "not an MTU: " + privileged::printable(value, 16);
            mtuSeen = true;
        } else if (key == kKeyListenPort) {
            unsigned port = 0;
            // Port 0 is accepted and stored, so the optional is set and a second listen-port entry
            // is refused even after a 0.
            if (s.listenPort || !parseNumber(value, 65535, port)) return "not a port: " + privileged::printable(value, 16);
            // Root binds the socket: a port only root may have (DNS on 53, say) is no caller's.
            if (port != 0 && port < kFirstUnprivilegedPort)
                return "listen port " + std::to_string(port) + " is below " + std::to_string(kFirstUnprivilegedPort) +
                       ": ports from " + std::to_string(kFirstUnprivilegedPort) + " up, or none (any), are given";
            s.listenPort = static_cast<std::uint16_t>(port);
        } else if (key == kKeyEndpointFamily) {
            if (value != "4" && value != "6") return std::string("endpoint family is 4 or 6");
            s.endpointV6 = value == "6";
        } else {
            return "unknown setting: " + privileged::printable(key, 32);
        }
    }
    if (s.addresses.empty()) return std::string("no interface address");
    // With an IPv6 interface address the MTU must be at least 1280, otherwise 576; the default
    // 1420 meets both.
    unsigned minimum = s.hasV6() ? 1280 : 576;
    if (s.mtu < minimum) return "MTU " + std::to_string(s.mtu) + " below " + std::to_string(minimum);
    for (const auto& r : s.excluded)
        if (r.isDefault()) return std::string("a default route cannot bypass the tunnel");
    std::vector<Network> excluded, device;
    for (const auto& e : s.excluded) excluded.push_back(networkOf(e));
    const Cuts cuts(std::move(excluded));
    for (const auto& r : s.routes) {
        Network route = networkOf(r);
        // Default routes and routes wholly covered by an exclusion add no device routes; the rest
        // are split by subtract, with the limit counted over all of device together.
        if (r.isDefault() || cuts.covers(route)) continue;
        if (!subtract(route, cuts.inside(route), device, kMaxDeviceRoutes))
            return "the excluded ranges split the routes into more than " + std::to_string(kMaxDeviceRoutes) + " routes";
    }
    for (const auto& d : device) s.deviceRoutes.push_back(prefixOf(d));
    return s;
}

}  // namespace quilvex::nethelper

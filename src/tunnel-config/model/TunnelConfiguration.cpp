/*
 * Defines when two interface, peer or tunnel configurations are equal, and hashes a peer in a way
 * that agrees with that. Interface addresses compare with IPv4 ones moved ahead of IPv6 ones, and
 * a peer's allowed IPs compare as sorted sets without repeats. Tunnel peers compare as sets, which
 * holds because the constructor aborts when two peers share a public key. ParseError turns each
 * error kind into its case name, followed by a payload when there is one.
 */
#include "tunnel-config/model/TunnelConfiguration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace quilvex {
namespace {

std::size_t mix(std::size_t h, std::size_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// A total order on ranges, used to compare and hash them as sets.
std::tuple<bool, std::array<unsigned char, 16>, std::uint8_t> rangeKey(const IPAddressRange& r) {
    std::array<unsigned char, 16> bytes{};
    if (r.address.is_v4()) {
        const auto b = r.address.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin());
    } else {
        bytes = r.address.to_v6().to_bytes();
    }
    return {r.address.is_v6(), bytes, r.networkPrefixLength};
}

// Sorting by rangeKey puts equal ranges side by side, so unique removes every repeat: [b, a, a]
// and [a, b] become the same vector.
std::vector<IPAddressRange> asSet(std::vector<IPAddressRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const auto& a, const auto& b) { return rangeKey(a) < rangeKey(b); });
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    return ranges;
}

std::vector<IPAddressRange> ipv4First(std::vector<IPAddressRange> ranges) {
    std::stable_partition(ranges.begin(), ranges.end(), [](const auto& r) { return r.address.is_v4(); });
    return ranges;
}

// Does a linear search for each needle with T's operator==, so the cost is the product of the two
// sizes.
template <class T>
bool containsAll(const std::vector<T>& haystack, const std::vector<T>& needles) {
    return std::all_of(needles.begin(), needles.end(), [&](const T& n) {
        return std::find(haystack.begin(), haystack.end(), n) != haystack.end();
    });
}

}  // namespace

bool operator==(const InterfaceConfiguration& a, const InterfaceConfiguration& b) {
    // Keys, port, MTU, DNS servers and search domains compare exactly and in order; only the
    // addresses go through ipv4First.
    return a.privateKey == b.privateKey && ipv4First(a.addresses) == ipv4First(b.addresses) &&
           a.listenPort == b.listenPort && a.mtu == b.mtu && a.dns == b.dns &&
           a.dnsSearch == b.dnsSearch;
}

bool operator==(const PeerConfiguration& a, const PeerConfiguration& b) {
    return a.publicKey == b.publicKey && a.preSharedKey == b.preSharedKey &&
           asSet(a.allowedIPs) == asSet(b.allowedIPs) && a.endpoint == b.endpoint &&
           a.persistentKeepAlive == b.persistentKeepAlive;
}

std::size_t PeerConfiguration::hash() const {
    std::size_t h = publicKey.hash();
    // Each optional mixes a presence flag before its value, so an absent field is kept apart from
    // a present one. Allowed IPs are hashed in asSet order, which agrees with operator==, since
    // that ignores their order and repeats.
    h = mix(h, preSharedKey.has_value());
    if (preSharedKey) h = mix(h, preSharedKey->hash());
    for (const auto& r : asSet(allowedIPs)) h = mix(h, r.hash());
    h = mix(h, endpoint.has_value());
    if (endpoint) h = mix(h, endpoint->hash());
    h = mix(h, persistentKeepAlive.has_value());
    if (persistentKeepAlive) h = mix(h, *persistentKeepAlive);
    return h;
}

TunnelConfiguration::TunnelConfiguration(std::optional<std::string> name,
                                         InterfaceConfiguration interface,
                                         std::vector<PeerConfiguration> peers)
    : name_(std::move(name)), interface_(std::move(interface)), peers_(std::move(peers)) {
    // The check runs on the moved-in peers_ after the members are built. A duplicate stops the
    // process instead of throwing.
    if (hasDuplicatePublicKeys(peers_)) {
        std::fputs("Fatal error: Two or more peers cannot have the same public key\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
}

bool TunnelConfiguration::hasDuplicatePublicKeys(const std::vector<PeerConfiguration>& peers) {
    // Public keys are not secret: an ordinary sort of their bytes is fine here.
    std::vector<const BaseKey::Bytes*> keys;
    keys.reserve(peers.size());
    for (const auto& peer : peers) keys.push_back(&peer.publicKey.rawValue());
    // After sorting, equal keys sit next to each other, so one adjacent_find pass finds any
    // duplicate; zero or one peer gives false.
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
    return std::adjacent_find(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a == *b; }) !=
           keys.end();
}

bool operator==(const TunnelConfiguration& a, const TunnelConfiguration& b) {
    // Peers have distinct public keys, so equal sizes and mutual inclusion is set equality.
    return a.name_ == b.name_ && a.interface_ == b.interface_ &&
           containsAll(a.peers_, b.peers_) && containsAll(b.peers_, a.peers_);
}

std::string_view TunnelConfiguration::ParseError::caseName(Kind kind) {
    switch (kind) {
    case Kind::invalidLine: return "invalidLine";
    case Kind::interfaceHasInvalidPrivateKey: return "interfaceHasInvalidPrivateKey";
    case Kind::interfaceHasInvalidListenPort: return "interfaceHasInvalidListenPort";
    case Kind::interfaceHasInvalidAddress: return "interfaceHasInvalidAddress";
    case Kind::interfaceHasInvalidMTU: return "interfaceHasInvalidMTU";
    case Kind::interfaceHasUnrecognizedKey: return "interfaceHasUnrecognizedKey";
    case Kind::peerHasInvalidPublicKey: return "peerHasInvalidPublicKey";
    case Kind::peerHasInvalidPreSharedKey: return "peerHasInvalidPreSharedKey";
    case Kind::peerHasInvalidAllowedIP: return "peerHasInvalidAllowedIP";
    case Kind::peerHasInvalidEndpoint: return "peerHasInvalidEndpoint";
    case Kind::peerHasInvalidPersistentKeepAlive: return "peerHasInvalidPersistentKeepAlive";
    case Kind::peerHasUnrecognizedKey: return "peerHasUnrecognizedKey";
    case Kind::multipleEntriesForKey: return "multipleEntriesForKey";
    case Kind::noInterface: return "noInterface";
    case Kind::multipleInterfaces: return "multipleInterfaces";
    case Kind::interfaceHasNoPrivateKey: return "interfaceHasNoPrivateKey";
    case Kind::peerHasNoPublicKey: return "peerHasNoPublicKey";
    case Kind::multiplePeersWithSamePublicKey: return "multiplePeersWithSamePublicKey";
    }
    // Reached only for a Kind value outside the listed enumerators.
    return "unknown";
}

std::string TunnelConfiguration::ParseError::description() const {
    std::string out(caseName());
    // With a payload the text reads as the case name, ": " and the payload, for example
    // "peerHasInvalidEndpoint: " followed by the payload text.
    if (payload) out += ": " + *payload;
    return out;
}

// The names caseName(Kind) returns are all string literals, which end in a NUL, and that is what
// lets data() serve as a C string here.
const char* TunnelConfiguration::ParseError::what() const noexcept { return caseName().data(); }

}  // namespace quilvex

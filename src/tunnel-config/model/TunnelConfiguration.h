#pragma once
// The configuration of one tunnel: the local interface and its peers. Built by
// parseConfigText (text/ConfigText.h), compared to decide whether a stored tunnel changed.
#include "tunnel-config/keys/Keys.h"
#include "tunnel-config/model/IPAddressRange.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex {

struct InterfaceConfiguration {
    PrivateKey privateKey;
    std::vector<IPAddressRange> addresses;
    std::optional<std::uint16_t> listenPort;
    std::optional<std::uint16_t> mtu;
    std::vector<DNSServer> dns;
    std::vector<std::string> dnsSearch;

    explicit InterfaceConfiguration(PrivateKey key) : privateKey(std::move(key)) {}

    // Addresses compare after a stable move of IPv4 ranges before IPv6 ranges; DNS servers
    // and search domains compare in order.
    friend bool operator==(const InterfaceConfiguration& a, const InterfaceConfiguration& b);
};

struct PeerConfiguration {
    PublicKey publicKey;
    std::optional<PreSharedKey> preSharedKey;
    std::vector<IPAddressRange> allowedIPs;
    std::optional<Endpoint> endpoint;
    std::optional<std::uint16_t> persistentKeepAlive;
    // Runtime statistics: ignored by equality, hashing, the parser and the serializer.
    std::optional<std::uint64_t> rxBytes;
    std::optional<std::uint64_t> txBytes;
    std::optional<std::chrono::system_clock::time_point> lastHandshakeTime;

    explicit PeerConfiguration(PublicKey key) : publicKey(std::move(key)) {}

    // Allowed IPs compare as a set (order ignored, duplicates collapse).
    friend bool operator==(const PeerConfiguration& a, const PeerConfiguration& b);
    std::size_t hash() const;
};

class TunnelConfiguration {
public:
    struct ParseError;

    // Stops the process if two peers have equal public keys: the parser rejects such text,
    // so only a programming error gets here.
    TunnelConfiguration(std::optional<std::string> name, InterfaceConfiguration interface,
                        std::vector<PeerConfiguration> peers);

    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    const InterfaceConfiguration& interface() const { return interface_; }
    void setInterface(InterfaceConfiguration interface) { interface_ = std::move(interface); }
    const std::vector<PeerConfiguration>& peers() const { return peers_; }

    // True when two peers share a public key. O(n log n): a text may list many peers.
    static bool hasDuplicatePublicKeys(const std::vector<PeerConfiguration>& peers);

    // Names, interfaces and the peers as a set (order ignored).
    friend bool operator==(const TunnelConfiguration& a, const TunnelConfiguration& b);

private:
    std::optional<std::string> name_;
    InterfaceConfiguration interface_;
    std::vector<PeerConfiguration> peers_;
};

// The first problem found in a configuration text.
struct TunnelConfiguration::ParseError : std::exception {
    enum class Kind {
        invalidLine,                        // payload: the line, comment included; only the
                                            // key's name when it starts with a secret key's name
        interfaceHasInvalidPrivateKey,      // payload: "PrivateKey" (never the value)
        interfaceHasInvalidListenPort,      // payload: the value
        interfaceHasInvalidAddress,         // payload: the offending entry
        interfaceHasInvalidMTU,             // payload: the value
        interfaceHasUnrecognizedKey,        // payload: the key as written
        peerHasInvalidPublicKey,            // payload: the value
        peerHasInvalidPreSharedKey,         // payload: "PresharedKey" (never the value)
        peerHasInvalidAllowedIP,            // payload: the offending entry
        peerHasInvalidEndpoint,             // payload: the value
        peerHasInvalidPersistentKeepAlive,  // payload: the value
        peerHasUnrecognizedKey,             // payload: the key as written
        multipleEntriesForKey,              // payload: the key as written
        noInterface,
        multipleInterfaces,
        interfaceHasNoPrivateKey,
        peerHasNoPublicKey,
        multiplePeersWithSamePublicKey,
    };

    Kind kind;
    std::optional<std::string> payload;  // present exactly for the kinds that carry one

    ParseError(Kind k, std::optional<std::string> p = std::nullopt)
        : kind(k), payload(std::move(p)) {}

    // The case name, e.g. "interfaceHasInvalidMTU".
    static std::string_view caseName(Kind kind);
    std::string_view caseName() const { return caseName(kind); }
    // "CASE" or "CASE: PAYLOAD". The payload never holds private or preshared key text.
    std::string description() const;
    // The case name only, so that a key in the payload never reaches a log through what().
    const char* what() const noexcept override;

    friend bool operator==(const ParseError& a, const ParseError& b) {
        return a.kind == b.kind && a.payload == b.payload;
    }
};

}  // namespace quilvex

template <>
struct std::hash<quilvex::PeerConfiguration> {
    std::size_t operator()(const quilvex::PeerConfiguration& p) const noexcept { return p.hash(); }
};

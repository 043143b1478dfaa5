#pragma once
// The settings of one "apply" request, validated before anything on the system changes. Every
// value the helper later writes into a command text comes from here, in the canonical form
// inet_ntop gives, so no caller text reaches a command as it was sent.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quilvex::nethelper {

struct Prefix {
    bool v6 = false;
    std::string address;  // canonical text of the address as given (host bits kept)
    std::string network;  // canonical text with host bits cleared
    unsigned length = 0;

    std::string text() const { return address + "/" + std::to_string(length); }
    std::string networkText() const { return network + "/" + std::to_string(length); }
    bool isDefault() const { return length == 0; }
};

struct HelperSettings {
    std::vector<Prefix> addresses;
    unsigned mtu = 1420;
    std::vector<Prefix> routes;
    std::vector<Prefix> excluded;
    // What goes through the device in the main table: the routes other than a default one, less
    // the excluded ranges, so a direct range inside an allowed one goes around the tunnel also
    // when no default route does (set by parseSettings).
    std::vector<Prefix> deviceRoutes;
    std::vector<std::string> dns;  // canonical address texts
    std::vector<bool> dnsV6;
    // Names the tunnel's servers answer for (the configuration's DNS entries that are not
    // addresses): lower case, without a final dot.
    std::vector<std::string> dnsSearch;
    std::optional<std::uint16_t> listenPort;
    bool endpointV6 = false;

    bool hasV6() const;            // an IPv6 interface address
    bool fullTunnelV4() const;     // 0.0.0.0/0 among the routes
    bool fullTunnelV6() const;     // ::/0 among the routes
    bool fullTunnel() const { return fullTunnelV4() || fullTunnelV6(); }
};

inline constexpr std::size_t kMaxAddresses = 16;
inline constexpr std::size_t kMaxRoutes = 16384;
// Cutting the excluded ranges out of the routes may split them into more routes than were sent.
inline constexpr std::size_t kMaxDeviceRoutes = 65536;
inline constexpr std::size_t kMaxDnsServers = 8;
inline constexpr std::size_t kMaxDnsSearch = 32;
// Below this only root may bind; the helper gives no caller such a port.
inline constexpr unsigned kFirstUnprivilegedPort = 1024;

// A domain name as the resolver programs take it: labels of letters, digits, '-' and '_',
// 1-63 bytes each, 253 in all; lower-cased, a final dot dropped. nullopt otherwise.
std::optional<std::string> parseDomain(const std::string& text);

// The fields after "apply"; a readable reason when they are not acceptable.
std::variant<HelperSettings, std::string> parseSettings(const std::vector<std::string>& fields);

std::optional<Prefix> parsePrefix(const std::string& text);

}  // namespace quilvex::nethelper

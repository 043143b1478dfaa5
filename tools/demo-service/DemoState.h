#pragma once
// What the demo service keeps between starts (its state folder) and what it changes while it
// runs (the published host, the CDN fault).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quilvex::demo {

// Host names, all below one domain that the demo DoH server answers for with 127.0.0.1.
struct DemoNames {
    std::string domain = "quilvex.localhost";
    std::string serviceHost() const { return "www." + domain; }
    std::string alternateHost() const { return "www2." + domain; }
    std::string configHost() const { return "config." + domain; }
    std::string distHost() const { return "dist." + domain; }
    // The endpoint host the connect button hands over.
    std::string endpointHost() const { return "node1"; }
    // The name the client resolves for it: the host followed by the client's probe domain
    // (the service host), "node1.www.<domain>".
    std::string endpointName() const { return endpointHost() + "." + serviceHost(); }
};

// The demo tunnel's inner network: the peer holds .1, client slot i gets .(i + 2).
inline constexpr const char* kTunnelNetwork = "10.77.0.";
inline constexpr unsigned kTunnelClientSlots = 16;
inline constexpr std::uint16_t kTunnelPort = 51820;

// Secrets made on first start, each in its own 0600 file of the state folder.
struct DemoSecrets {
    std::string deviceReportSecret;  // shared with the client through the deployment file
    std::string loginPassword;       // of the demo account "demo"
    std::string cookieKey;           // signs login cookies
    std::string tunnelServerKey;     // the tunnel server's private key (Base64)
    // The client keys the connect button hands out in turn (Base64 private keys). The demo's
    // tunnel peer must know a client's public key before its first handshake, so the keys come
    // from this fixed pool that the peer is started with, not fresh per connect.
    std::vector<std::string> tunnelClientKeys;

    // Reads them from `dir`, making any that is missing. Throws std::runtime_error when a file
    // cannot be written.
    static DemoSecrets loadOrCreate(const std::filesystem::path& dir);
};

// Switches flipped by the admin URL or the command line; read by every request.
struct DemoControls {
    std::atomic<bool> publishAlternateHost{false};  // /api/config hands out the alternate host
    std::atomic<bool> cdnOriginDnsError{false};     // the service host answers the CDN's 1016 page
};

}  // namespace quilvex::demo

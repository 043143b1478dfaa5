#pragma once
// What the demo service keeps between starts (its state folder) and what it changes while it
// runs (the published host, the CDN fault).
#include <atomic>
#include <filesystem>
#include <string>

namespace quilvex::demo {

// Host names, all below one domain that the demo DoH server answers for with 127.0.0.1.
struct DemoNames {
    std::string domain = "quilvex.localhost";
    std::string serviceHost() const { return "www." + domain; }
    std::string alternateHost() const { return "www2." + domain; }
    std::string configHost() const { return "config." + domain; }
    std::string distHost() const { return "dist." + domain; }
    // The client appends this to a tunnel endpoint's host before resolving it.
    std::string resolutionDomain() const { return "nodes." + domain; }
    // The endpoint host the connect button hands over ("node1" → node1.nodes.<domain>).
    std::string endpointHost() const { return "node1"; }
};

// Secrets made on first start, each in its own 0600 file of the state folder.
struct DemoSecrets {
    std::string deviceReportSecret;  // shared with the client through the deployment file
    std::string loginPassword;       // of the demo account "demo"
    std::string cookieKey;           // signs login cookies
    std::string tunnelServerKey;     // the tunnel server's private key (Base64)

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

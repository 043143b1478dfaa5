/*
 * Turns a parsed tunnel configuration into the engine's configuration and the platform's network
 * settings, matching peers to resolved endpoints by position. In builds with QUILVEX_TEST_HOOKS it
 * also reads three environment variables: one names a key-log file that a hook appends each
 * handshake's keys to, one names an extra client program, and one names a network-helper socket.
 * Other builds compile stubs that do nothing and report nothing installed.
 */
#include "TunnelSetup.h"

#include <cstdlib>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace quilvex::tunnel {

IpPrefix prefixOf(const IPAddressRange& range) { return {range.address, range.networkPrefixLength}; }

EngineConfig engineConfigFor(const TunnelConfiguration& configuration,
                             const std::vector<std::optional<Endpoint>>& endpoints) {
    const auto& interface = configuration.interface();
    // The MTU falls back to 1420 when the interface gives none; the peer list starts empty and is
    // filled below.
    EngineConfig config{interface.privateKey, interface.listenPort, {}, interface.mtu.value_or(1420), 1000};
    for (std::size_t i = 0; i < configuration.peers().size(); ++i) {
        const auto& peer = configuration.peers()[i];
        // Endpoints are matched to peers by index. A shorter vector leaves the remaining peers
        // without one: with 3 peers and 2 endpoints, the third peer gets nullopt.
        PeerConfig p{peer.publicKey, peer.preSharedKey, {}, i < endpoints.size() ? endpoints[i] : std::nullopt,
                     peer.persistentKeepAlive};
        for (const auto& range : peer.allowedIPs) p.allowedIps.push_back(prefixOf(range));
        config.peers.push_back(std::move(p));
    }
    return config;
}

TunnelNetworkSettings networkSettingsFor(const TunnelConfiguration& configuration, bool endpointIsV6) {
    TunnelNetworkSettings s;
    const auto& interface = configuration.interface();
    for (const auto& a : interface.addresses) s.addresses.push_back(prefixOf(a));
    s.mtu = interface.mtu.value_or(1420);
    for (const auto& peer : configuration.peers())
        for (const auto& range : peer.allowedIPs) {
            // Routes are compared after `network()`, and a linear search skips any already
            // present. Two peers allowing the same range give one route, kept in order of first
            // appearance.
            auto route = prefixOf(range).network();
            if (std::find(s.routes.begin(), s.routes.end(), route) == s.routes.end()) s.routes.push_back(route);
        }
    for (const auto& dns : interface.dns) s.dnsServers.push_back(dns.address);
    s.dnsSearch = interface.dnsSearch;
    s.listenPort = interface.listenPort;
    s.endpointIsV6 = endpointIsV6;
    return s;
}

#ifdef QUILVEX_TEST_HOOKS
namespace {
std::string base64(std::span<const std::uint8_t, 32> key) {
    // EVP_EncodeBlock turns 32 bytes into 44 characters plus a terminating NUL, so 45 bytes fit
    // and `n` is 44.
    unsigned char out[45];
    int n = EVP_EncodeBlock(out, key.data(), 32);
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    // The stack buffer held the encoded key and is wiped here; the returned string still carries
    // the text.
    OPENSSL_cleanse(out, sizeof out);
    return text;
}
}  // namespace

bool installTestKeyLog(TunnelEngine& engine, FailureLog& log) {
    const char* file = std::getenv("QUILVEX_TEST_KEYLOG");
    // An unset or empty variable installs nothing, and the engine keeps whatever hook it had.
    if (!file || !*file) return false;
    std::string path = file;
    log.write("tunnel: TEST BUILD writes its handshake keys to a key log");
    // The path is captured by value, so the hook does not depend on the storage that getenv
    // returned.
    engine.setKeyLogHook([path](const HandshakeKeyLog& keys) {
        std::string lines = "LOCAL_STATIC_PRIVATE_KEY = " + base64(keys.localStaticPrivate) +
                            "\nREMOTE_STATIC_PUBLIC_KEY = " + base64(keys.remoteStaticPublic) +
                            "\nLOCAL_EPHEMERAL_PRIVATE_KEY = " + base64(keys.localEphemeralPrivate) +
                            "\nPRESHARED_KEY = " + base64(keys.presharedKey) + "\n";
        // The file is reopened for each initiation in append mode and created as 0600. If the open
        // fails, that handshake's lines are dropped without a word.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] ssize_t n = ::write(fd, lines.data(), lines.size());
            ::close(fd);
        }
        // The assembled text held every key, so it is wiped once written.
        OPENSSL_cleanse(lines.data(), lines.size());
    });
    return true;
}

void addTestClient(std::vector<std::filesystem::path>& clients) {
    const char* program = std::getenv("QUILVEX_TEST_CLIENT");
    if (program && *program) clients.emplace_back(program);
}

std::optional<std::string> testNetworkHelperSocket() {
    const char* socket = std::getenv("QUILVEX_TEST_NETWORK_HELPER");
    if (socket && *socket) return std::string(socket);
    return std::nullopt;
}
#else
// Builds without test hooks: no key log, no extra client, and the system's helper socket.
bool installTestKeyLog(TunnelEngine&, FailureLog&) { return false; }
void addTestClient(std::vector<std::filesystem::path>&) {}
std::optional<std::string> testNetworkHelperSocket() { return std::nullopt; }
#endif

}  // namespace quilvex::tunnel

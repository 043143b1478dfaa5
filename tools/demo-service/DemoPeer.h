#pragma once
// The demo's tunnel peer: `quilvexctl tunnel serve` in a network namespace of its own, joined to
// the demo's namespace by a veth pair, serving the client keys the connect button hands out.
// Its tunnel address answers ping (the namespace's kernel) and DNS (the demo's names, answered
// here on port 53 of the namespace; DNS sent to any server through the tunnel lands there).
// Everything else from the tunnel leaves the namespace masqueraded to its veth address, back to
// the demo's namespace: a real exit towards this machine.
//
// Needs root: a network namespace takes CAP_SYS_ADMIN, its devices and rules CAP_NET_ADMIN.
// Lifetime: `start` builds everything and `stop` (or the destructor) takes it all down; a
// namespace left by a demo that died is removed at the next start. Start and stop from the
// main thread: the child's end-with-parent signal follows the thread that started it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::demo {

struct PeerOptions {
    std::filesystem::path quilvexctl;     // runs `tunnel serve`
    std::string serverKey;                // the peer's private key (Base64)
    std::vector<std::string> clientKeys;  // the clients' private keys (Base64); slot i owns .(i + 2)
    std::string domain;                   // names the peer's DNS answers
    std::string endpointName;             // the name that resolves to the peer's endpoint
};

class DemoPeer {
public:
    // The peer's endpoint address (the namespace's side of the veth pair).
    static const char* const kEndpointAddress;
    // Why this process cannot run the peer (no root rights, no iproute2), or nothing.
    static std::optional<std::string> cannotRun();
    // Starts the peer; nullptr with `why` set when any step fails (what was made is undone).
    static std::unique_ptr<DemoPeer> start(const PeerOptions& options, std::string& why);
    ~DemoPeer();
    DemoPeer(const DemoPeer&) = delete;
    DemoPeer& operator=(const DemoPeer&) = delete;

    // Where the clients send their datagrams: the namespace's veth address.
    std::string endpointAddress() const;
    // The peer's address inside the tunnel: ping it, ask it for DNS.
    std::string tunnelAddress() const;
    const std::string& namespaceName() const;
    // Idempotent.
    void stop();

    struct Impl;

private:
    explicit DemoPeer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex::demo

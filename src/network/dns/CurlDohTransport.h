#pragma once
// DoH over libcurl's multi interface on one thread of its own. Connections are kept and
// reused across exchanges: HTTP/2 streams are multiplexed on one connection, HTTP/1.1
// connections stay alive, so most queries pay no TCP or TLS handshake. A connection on which an
// exchange stalled is shut down (cancelStalled), so neither a retry nor a later query waits on
// it; a retry asks for a fresh connection of its own.
//
// Trust: the server is always verified. With no pinned certificates, the certificate chain
// is checked against the trust store (the system's, or `caFile`) and the name checked is the
// URL's host, an IP address. With pinned certificates, the server's own certificate must be
// one of them, byte for byte. A server that asks for a client certificate is refused.
#include "network/dns/DohTransport.h"

#include <string>
#include <vector>

namespace quilvex {
struct Deployment;
}

namespace quilvex::dns {

struct DohTrust {
    std::vector<std::string> pinnedCertFiles;  // PEM; any number of certificates per file
    std::string caFile;                        // PEM bundle replacing the system store; empty: system
};

struct CurlDohSettings {
    std::string url;  // https://<IP address>[:port]/dns-query
    DohTrust trust;
    enum class Http { Version2, Version1_1 } http = Http::Version2;  // 2 falls back to 1.1 by ALPN
    // Off: a new connection and TLS handshake for every exchange (for comparison only).
    bool reuseConnections = true;
    long requestTimeoutMs = 60000;

    static CurlDohSettings fromDeployment(const Deployment& d);
};

class CurlDohTransport final : public DohTransport {
public:
    explicit CurlDohTransport(CurlDohSettings settings);
    ~CurlDohTransport() override;  // abandons exchanges in flight without completing them
    CurlDohTransport(const CurlDohTransport&) = delete;
    CurlDohTransport& operator=(const CurlDohTransport&) = delete;

    std::optional<Error> setupError() const override;
    // Ends the transport's thread now and cleans up on the caller's thread, exchanges in flight
    // abandoned; for a program about to exit, so nothing is left to a thread racing the exit.
    // Never from the transport's own thread. Later posts are dropped.
    void close();
    using DohTransport::post;
    std::shared_ptr<Exchange> post(Bytes query, Completion done, Connection connection) override;
    std::shared_ptr<Queue> homeQueue() override;
    void watchReadable(int fd, std::function<void()> onReadable) override;
    void unwatch(int fd) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilvex::dns

#pragma once
// Internal to the proxy: TLS towards origins and the choice of route (cached address with its
// preflight, cached address straight, or by name). Everything here runs on the event loop of
// the client connection that asked for it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilvex::proxy_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Awaited operations of the proxy hand back (error, result) instead of throwing.
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The client TLS configuration: system trust store plus the deployment's extra anchors, peer
// verification, ALPN "http/1.1", and a per-host cache of resumable sessions.
class OriginTls {
public:
    // Throws std::runtime_error when a CA file cannot be loaded.
    OriginTls(const std::vector<std::string>& caFiles, bool sessionResumption);
    ~OriginTls();

    asio::ssl::context& context() { return context_; }
    // Sets SNI, the verification name and a cached session for `host` on a new stream.
    void prepare(TlsStream& stream, const std::string& host);

    // Hosts with a resumable session kept.
    std::size_t cachedSessions() const;
    // Drops the session kept for `host`: called when a handshake with it failed, since a
    // kept session can be the cause (it caps the version offered, or the server dropped it).
    void forget(const std::string& host);
    // Counts a completed handshake of a request connection (resumed or full).
    void noteHandshake(TlsStream& stream);
    std::size_t handshakes() const { return handshakes_; }
    std::size_t resumed() const { return resumed_; }

private:
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    void store(const std::string& host, SSL_SESSION* session);

    asio::ssl::context context_;
    bool resumption_;
    mutable std::mutex mutex_;
    std::map<std::string, SSL_SESSION*> sessions_;
    std::atomic<std::size_t> handshakes_{0};
    std::atomic<std::size_t> resumed_{0};
};

struct OriginTimeouts {
    std::chrono::milliseconds monitor;
    std::chrono::milliseconds preflight;
    std::chrono::milliseconds connect;
};

// What the route choice needs, read once per request from the shared values.
struct RouteInputs {
    std::string host;
    std::string serviceHost;
    std::string cachedIP;
    bool vpnUp = false;
    unsigned short port = 443;
    const std::map<std::string, std::string>* hostTable = nullptr;
};

class OriginPool;
class PreflightVerdicts;

// An origin connection ready for a request, and the route it took.
struct OriginConnection {
    std::shared_ptr<TlsStream> stream;
    std::string cachedAddress;  // the cached address it goes to; empty: by name
    std::string poolKey;        // the key it is kept under between requests
    bool reused = false;        // taken from the pool (its TLS handshake is long done)
};

// The key of a route: the host, the address the route chose (empty: by name), and the rule in
// force (VPN flag and cached address), so a connection opened under another rule never matches.
std::string poolKey(const RouteInputs& route, const std::string& cachedAddress);

// Opens the origin connection for a request: a kept one for the same route when `pool` has one,
// else a new one (TCP connected; the TLS handshake is the caller's, so that its failure is
// reported like any other failure of the origin connection). The preflight's outcome is taken
// from and stored in `verdicts`. Returns no stream and sets `error` when the final connect fails.
asio::awaitable<OriginConnection> connectToTarget(OriginTls& tls, PreflightVerdicts& verdicts, OriginPool* pool,
                                                  const RouteInputs& route, const OriginTimeouts& timeouts,
                                                  boost::system::error_code& error);

}  // namespace quilvex::proxy_detail

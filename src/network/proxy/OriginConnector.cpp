#include "network/proxy/OriginConnector.h"

#include "network/proxy/OriginPool.h"
#include "network/proxy/PreflightVerdicts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>

namespace quilvex::proxy_detail {

using boost::system::error_code;

namespace {

int sessionOwnerIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Closes a socket (and cancels a lookup) when `timeout` passes before disarm(). A plain timer
// callback rather than a race of two coroutines: this runs once per request, and the race's
// extra frames and shared state cost more than the connect's own bookkeeping.
class Deadline {
public:
    Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds timeout, tcp::socket& socket,
             tcp::resolver* resolver = nullptr)
        : timer_(executor), state_(std::make_shared<State>(State{&socket, resolver, false})) {
        timer_.expires_after(timeout);
        timer_.async_wait([state = state_](error_code ec) {
            // Everything runs on the connection's own event loop: once disarmed (the socket and
            // the resolver may be gone), the callback touches nothing.
            if (ec || !state->socket) return;
            state->expired = true;
            if (state->resolver) state->resolver->cancel();
            error_code ignored;
            state->socket->close(ignored);
        });
    }
    ~Deadline() { disarm(); }
    bool expired() const { return state_->expired; }
    // True when the time-out had already closed the socket.
    bool disarm() {
        state_->socket = nullptr;
        state_->resolver = nullptr;
        timer_.cancel();
        return state_->expired;
    }

private:
    struct State {
        tcp::socket* socket;
        tcp::resolver* resolver;
        bool expired;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Whether the connect to `endpoint` under way on `socket` has finished; if so `ec` holds its
// outcome. Asking with connect() again takes one system call where a poll and a read of the
// socket's error take two: it succeeds (or says "already connected") once the handshake is
// done, says "already under way" while it is not, and otherwise reports why it failed.
bool connectFinished(tcp::socket& socket, const tcp::endpoint& endpoint, error_code& ec) {
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ||
        errno == EISCONN) {
        ec = {};
        return true;
    }
    int error = errno;
    if (error == EALREADY || error == EINPROGRESS || error == EINTR) return false;
    // Some systems answer a failed connect with a generic error and keep the cause on the socket.
    int cause = 0;
    socklen_t length = sizeof cause;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &cause, &length) == 0 && cause != 0) error = cause;
    ec = error_code(error, asio::error::get_system_category());
    return true;
}

// Opens the socket afresh and starts a connect to `endpoint`. True when its outcome is known at
// once (`ec` holds it). To a local or loopback address the kernel has usually completed the
// handshake by the time connect() returns: finishing it here spares the reactor trip (an epoll
// change, a wake-up and a posted completion) that Asio's connect takes for every connection.
bool startConnect(tcp::socket& socket, const tcp::endpoint& endpoint, error_code& ec) {
    error_code ignored;
    socket.close(ignored);
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return true;
    if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
        ec = {};
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        ec = error_code(errno, asio::error::get_system_category());
        return true;
    }
    return connectFinished(socket, endpoint, ec);
}

// Connects to endpoints[from], endpoints[from + 1] ... in turn until one accepts, as
// asio::async_connect does; `started`: the connect to endpoints[from] is already under way. The
// caller's deadline ends a wait by closing the socket.
asio::awaitable<error_code> connectEndpoints(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                             std::size_t from = 0, bool started = false) {
    error_code ec = asio::error::not_found;
    for (std::size_t i = from; i < endpoints.size(); ++i) {
        bool finished = i == from && started ? false : startConnect(socket, endpoints[i], ec);
        while (!finished) {
            auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, useTuple);
            if (wec || !socket.is_open()) co_return wec ? wec : asio::error::operation_aborted;
            // A wake-up is no proof that the handshake is over: ask the socket.
            finished = connectFinished(socket, endpoints[i], ec);
        }
        if (!ec) co_return ec;
    }
    co_return ec;
}

// A TCP connect to `endpoints` bounded by `timeout`. The timer is armed only for a connect
// that did not finish at once.
asio::awaitable<error_code> connectWithin(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints,
                                          std::chrono::milliseconds timeout) {
    error_code ec = asio::error::not_found;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        if (startConnect(socket, endpoints[i], ec)) {
            if (!ec) co_return ec;
            continue;
        }
        Deadline deadline(co_await asio::this_coro::executor, timeout, socket);
        ec = co_await connectEndpoints(socket, endpoints, i, true);
        if (deadline.disarm()) {
            socket.close();
            co_return asio::error::timed_out;
        }
        co_return ec;
    }
    co_return ec;
}

// Looks the name up (unless the host table holds it) and connects, the whole bounded by `timeout`.
asio::awaitable<error_code> connectByName(tcp::socket& socket, const RouteInputs& route,
                                          std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    Deadline deadline(executor, timeout, socket, &resolver);
    std::vector<tcp::endpoint> endpoints;
    if (route.hostTable) {
        if (auto it = route.hostTable->find(route.host); it != route.hostTable->end()) {
            error_code ec;
            auto address = asio::ip::make_address(it->second, ec);
            if (ec) co_return ec;
            endpoints.emplace_back(address, route.port);
        }
    }
    error_code ec;
    if (endpoints.empty()) {
        auto [rec, results] = co_await resolver.async_resolve(route.host, std::to_string(route.port), useTuple);
        ec = rec;
        if (!ec)
            for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    // The time-out may have passed while the lookup's answer waited in the queue.
    if (!ec && !deadline.expired()) {
        ec = co_await connectEndpoints(socket, endpoints);
    }
    if (deadline.disarm()) {
        socket.close();
        co_return asio::error::timed_out;
    }
    co_return ec;
}

// The handshake test's promise: the first completion wins, later ones are ignored.
class HandshakePromise {
public:
    explicit HandshakePromise(const asio::any_io_executor& executor)
        : signal_(executor, asio::steady_timer::time_point::max()) {}

    void succeed() { complete({}); }
    void fail(error_code ec) { complete(ec ? ec : asio::error::operation_aborted); }

    asio::awaitable<error_code> wait() {
        while (!result_) co_await signal_.async_wait(useTuple);
        co_return *result_;
    }

private:
    void complete(error_code ec) {
        if (result_) return;
        result_ = ec;
        signal_.cancel();
    }

    std::optional<error_code> result_;
    asio::steady_timer signal_;
};

}  // namespace

// Watches the preflight's TLS handshake: reports its outcome once, or a time-out when the
// handshake has not completed within the monitor time (counted from the start of the TCP
// connect, since it is armed before the connect begins).
class TLSHandshakeMonitorHandler {
public:
    using Completion = std::function<void(error_code, bool failed)>;

    TLSHandshakeMonitorHandler(const asio::any_io_executor& executor, std::string host,
                               std::chrono::milliseconds timeout, Completion completion)
        : host_(std::move(host)), timeout_(timeout), completion_(std::move(completion)), timeoutTask_(executor) {}
    ~TLSHandshakeMonitorHandler() { handlerRemoved(); }

    // Arms the time-out. `keepAlive` keeps the owner of this monitor alive until the timer ends.
    void handlerAdded(std::shared_ptr<void> keepAlive) {
        timeoutTask_.expires_after(timeout_);
        timeoutTask_.async_wait([this, keepAlive = std::move(keepAlive)](error_code ec) {
            if (ec || handshakeCompleted_) return;
            handshakeCompleted_ = true;
            completion_(asio::error::timed_out, true);
        });
    }
    void handshakeCompleted() {
        if (handshakeCompleted_) return;
        handshakeCompleted_ = true;
        timeoutTask_.cancel();
        completion_({}, false);
    }
    void errorCaught(error_code ec) {
        if (handshakeCompleted_) return;
        handshakeCompleted_ = true;
        timeoutTask_.cancel();
        completion_(ec, true);
    }
    void handlerRemoved() { timeoutTask_.cancel(); }

    const std::string& host() const { return host_; }

private:
    bool handshakeCompleted_ = false;
    std::string host_;
    std::chrono::milliseconds timeout_;
    Completion completion_;
    asio::steady_timer timeoutTask_;
};

// Fails the handshake test when the preflight connection closes or errs before the handshake
// reported anything (the promise ignores it otherwise).
struct PromiseFailureOnCloseHandler {
    std::function<void(error_code, bool failed)> complete;

    void channelInactive() { complete(asio::error::connection_aborted, true); }
    void errorCaught(error_code ec) { complete(ec, true); }
};

namespace {

// The preflight connection to the cached address: TCP connect, then a TLS handshake that must
// succeed within the preflight time-out and the monitor's time-out.
struct Preflight : std::enable_shared_from_this<Preflight> {
    Preflight(const asio::any_io_executor& executor, asio::ssl::context& context, const std::string& host,
              const OriginTimeouts& timeouts)
        : stream(executor, context),
          promise(executor),
          monitor(executor, host, timeouts.monitor,
                  [this](error_code ec, bool failed) { failed ? promise.fail(ec) : promise.succeed(); }),
          closeHandler{[this](error_code ec, bool) { promise.fail(ec); }},
          preflightTask(executor) {}

    TlsStream stream;
    HandshakePromise promise;
    TLSHandshakeMonitorHandler monitor;
    PromiseFailureOnCloseHandler closeHandler;
    asio::steady_timer preflightTask;

    void close() {
        preflightTask.cancel();
        monitor.handlerRemoved();
        error_code ignored;
        stream.lowest_layer().close(ignored);
    }
};

asio::awaitable<bool> runPreflight(OriginTls& tls, const tcp::endpoint& address, const std::string& host,
                                   const OriginTimeouts& timeouts) {
    auto executor = co_await asio::this_coro::executor;
    auto preflight = std::make_shared<Preflight>(executor, tls.context(), host, timeouts);
    tls.prepare(preflight->stream, host);
    preflight->monitor.handlerAdded(preflight);

    std::vector<tcp::endpoint> endpoints{address};
    auto connectError = co_await connectWithin(preflight->stream.next_layer(), endpoints, timeouts.monitor);
    if (connectError) {
        preflight->close();
        co_return false;
    }
    preflight->preflightTask.expires_after(timeouts.preflight);
    preflight->preflightTask.async_wait([preflight](error_code ec) {
        if (!ec) preflight->promise.fail(asio::error::timed_out);
    });
    preflight->stream.async_handshake(asio::ssl::stream_base::client, [preflight](error_code ec) {
        if (!ec) {
            preflight->monitor.handshakeCompleted();
        } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            preflight->closeHandler.channelInactive();
        } else {
            preflight->monitor.errorCaught(ec);
            preflight->closeHandler.errorCaught(ec);
        }
    });
    auto outcome = co_await preflight->promise.wait();
    preflight->close();
    if (outcome) tls.forget(host);
    co_return !outcome;
}

}  // namespace

OriginTls::OriginTls(const std::vector<std::string>& caFiles, bool sessionResumption)
    : context_(asio::ssl::context::tls_client), resumption_(sessionResumption) {
    error_code ec;
    context_.set_default_verify_paths(ec);
    for (const auto& file : caFiles) {
        context_.load_verify_file(file, ec);
        if (ec) throw std::runtime_error("cannot load trust anchors from " + file + ": " + ec.message());
    }
    context_.set_verify_mode(asio::ssl::verify_peer);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context_.native_handle(), alpn, sizeof alpn - 1);
    if (resumption_) {
        SSL_CTX_set_ex_data(context_.native_handle(), sessionOwnerIndex(), this);
        SSL_CTX_set_session_cache_mode(context_.native_handle(),
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE |
                                           SSL_SESS_CACHE_NO_AUTO_CLEAR);
        SSL_CTX_sess_set_new_cb(context_.native_handle(), &OriginTls::onNewSession);
    }
}

OriginTls::~OriginTls() {
    for (auto& [host, session] : sessions_) SSL_SESSION_free(session);
}

void OriginTls::prepare(TlsStream& stream, const std::string& host) {
    SSL* ssl = stream.native_handle();
    error_code ec;
    asio::ip::make_address(host, ec);
    if (ec) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    if (!resumption_) return;
    SSL_SESSION* copy = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(host); it != sessions_.end()) copy = SSL_SESSION_dup(it->second);
    }
    // Each connection resumes from its own copy: OpenSSL marks a connection's session unusable
    // when the connection ends without a close-notify, and that must not spoil the cached one
    // for every other connection sharing it.
    if (copy) {
        // A session negotiated below TLS 1.3 resumes at its own version: offering 1.3 again
        // would make a key share per connection that such a server never uses. The first,
        // full handshake offered 1.3, so the version was the server's choice, not an attacker's.
        int version = SSL_SESSION_get_protocol_version(copy);
        if (version != 0 && version < TLS1_3_VERSION) SSL_set_max_proto_version(ssl, version);
        SSL_set_session(ssl, copy);
        SSL_SESSION_free(copy);
    }
}

int OriginTls::onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<OriginTls*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sessionOwnerIndex()));
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // Only sessions of verified handshakes reach here; they are kept per verified host name.
    // A copy is kept: OpenSSL marks the connection's own session unusable when the connection
    // ends without a close-notify.
    if (self && name && SSL_SESSION_is_resumable(session)) self->store(name, SSL_SESSION_dup(session));
    return 0;
}

void OriginTls::store(const std::string& host, SSL_SESSION* session) {
    if (!session) return;
    std::lock_guard lock(mutex_);
    auto& slot = sessions_[host];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
}

void OriginTls::noteHandshake(TlsStream& stream) {
    ++handshakes_;
    if (SSL_session_reused(stream.native_handle())) ++resumed_;
}

void OriginTls::forget(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(host);
    if (it == sessions_.end()) return;
    SSL_SESSION_free(it->second);
    sessions_.erase(it);
}

std::size_t OriginTls::cachedSessions() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::string poolKey(const RouteInputs& route, const std::string& cachedAddress) {
    std::string key = route.host;
    key += '\n';
    key += cachedAddress;
    key += route.vpnUp ? "\nvpn\n" : "\ndirect\n";
    key += route.cachedIP;
    return key;
}

asio::awaitable<OriginConnection> connectToTarget(OriginTls& tls, PreflightVerdicts& verdicts, OriginPool* pool,
                                                  const RouteInputs& route, const OriginTimeouts& timeouts,
                                                  error_code& error) {
    auto executor = co_await asio::this_coro::executor;
    OriginConnection result;
    std::optional<tcp::endpoint> address;  // empty: by name
    // A new rule (the tunnel went up or down, the address moved): nothing opened under the old
    // one is used again, whatever its key.
    if (verdicts.observe(route.cachedIP, route.vpnUp) && pool) pool->clear();
    if (route.host == route.serviceHost && !route.cachedIP.empty()) {
        error_code ec;
        auto ip = asio::ip::make_address(route.cachedIP, ec);
        if (route.vpnUp) {
            // With the tunnel up the cached address is the only route; no test, no fallback.
            if (ec) {
                error = ec;
                co_return result;
            }
            address = tcp::endpoint(ip, route.port);
        } else if (!ec) {
            tcp::endpoint candidate(ip, route.port);
            auto verdict = verdicts.lookup(route.host, route.cachedIP);
            if (!verdict && pool) {
                // A kept connection to the cached address passed a full verified handshake
                // under this very rule: as good as a new test.
                if (auto kept = pool->take(poolKey(route, route.cachedIP), executor)) {
                    result.stream = std::move(kept);
                    result.cachedAddress = route.cachedIP;
                    result.poolKey = poolKey(route, route.cachedIP);
                    result.reused = true;
                    co_return result;
                }
            }
            if (!verdict) {
                verdict = co_await runPreflight(tls, candidate, route.host, timeouts);
                verdicts.remember(route.host, route.cachedIP, *verdict);
            }
            if (*verdict) address = candidate;
        }
    }
    if (address) result.cachedAddress = route.cachedIP;
    result.poolKey = poolKey(route, result.cachedAddress);
    if (pool) {
        if (auto kept = pool->take(result.poolKey, executor)) {
            result.stream = std::move(kept);
            result.reused = true;
            co_return result;
        }
    }
    auto stream = std::make_shared<TlsStream>(executor, tls.context());
    tls.prepare(*stream, route.host);
    auto& socket = stream->next_layer();
    if (address) {
        std::vector<tcp::endpoint> endpoints{*address};
        error = co_await connectWithin(socket, endpoints, timeouts.connect);
    } else {
        error = co_await connectByName(socket, route, timeouts.connect);
    }
    if (error) co_return result;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    result.stream = std::move(stream);
    co_return result;
}

}  // namespace quilvex::proxy_detail

// The proxy's server side: the listener, one HTTPSProxyHandler per client connection, and the
// relay loop that feeds the origin's bytes to the DataForwardingHandler. The only file of the
// proxy that includes Beast (the client side's HTTP/1.1 request parser).
#include "network/proxy/LocalHTTPSProxy.h"

// GCC 12 misreports the coroutine frames of Asio's awaitables (allocated and freed by the same
// class-specific operators) as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "network/proxy/OriginConnector.h"
#include "network/proxy/ResponseRelay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace quilvex {

using namespace proxy_detail;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

ProxySettings ProxySettings::fromDeployment(const Deployment& deployment) {
    ProxySettings s;
    s.allowPatterns = deployment.proxyAllowList;
    s.originCAFiles = deployment.originCAFiles;
    s.originPort = deployment.originPort;
    return s;
}

bool isAllowedHost(const std::vector<std::string>& patterns, std::string_view host) {
    for (const auto& pattern : patterns) {
        if (pattern.starts_with("*.")) {
            std::string_view domain = std::string_view(pattern).substr(2);
            if (host == domain) return true;
            if (host.size() > domain.size() && host.ends_with(domain) &&
                host[host.size() - domain.size() - 1] == '.')
                return true;
        } else if (host == pattern) {
            return true;
        }
    }
    return false;
}

namespace {

// What every connection of one server generation shares.
struct ServerShared {
    ProcessState& state;
    ProxySettings settings;
    std::shared_ptr<OriginTls> tls;
};

// The origin connection's idle watch: read and write time-outs of the same length; either one
// elapsing ends both connections.
struct IdleState {
    IdleState(const asio::any_io_executor& executor, std::chrono::milliseconds timeout)
        : timer(executor), timeout(timeout), lastRead(Clock::now()), lastWrite(lastRead) {}
    asio::steady_timer timer;
    std::chrono::milliseconds timeout;
    Clock::time_point lastRead;
    Clock::time_point lastWrite;
    bool fired = false;
    bool done = false;
};

// A request body on its way to the origin: parts are buffered until the origin connection is
// up and flushed, then written straight through.
struct RequestBody {
    bool chunked = false;  // the client framed it in chunks: frame it again towards the origin
    bool direct = false;   // the buffer was flushed; later parts go straight to the origin
    bool done = false;     // the whole body was read from the client (and handed on)
    bool failed = false;   // the client or the origin failed while the body was moving
    std::shared_ptr<TlsStream> origin;
    std::shared_ptr<IdleState> idle;
};

std::string frameChunk(const char* data, std::size_t size) {
    char hex[24];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, size, 16);
    (void)ec;
    std::string out(hex, end);
    out += "\r\n";
    out.append(data, size);
    out += "\r\n";
    return out;
}

void closeStream(TlsStream& stream) {
    error_code ignored;
    stream.lowest_layer().close(ignored);
}

// Ends an origin connection whose exchange is over. Each origin connection carries one request,
// so its end is ours to make while the origin still holds it open for the next: an orderly
// close would leave a TIME_WAIT entry on our side for every request, and at hundreds of
// requests a second those crowd the ephemeral port range and slow every later connect.
// Nothing is owed to the origin any more, so the connection is reset instead.
void abortStream(TlsStream& stream) {
    error_code ignored;
    stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.lowest_layer().close(ignored);
}

// Re-arms itself until the exchange is done; when neither a read nor a write happened for the
// whole time-out, closes the origin connection, which aborts the pending read or write.
void watchIdle(std::shared_ptr<IdleState> idle, std::shared_ptr<TlsStream> origin) {
    if (idle->done) return;
    auto deadline = std::min(idle->lastRead, idle->lastWrite) + idle->timeout;
    if (Clock::now() >= deadline) {
        idle->fired = true;
        closeStream(*origin);
        return;
    }
    idle->timer.expires_at(deadline);
    idle->timer.async_wait([idle, origin = std::move(origin)](error_code ec) mutable {
        if (!ec) watchIdle(std::move(idle), std::move(origin));
    });
}

constexpr std::string_view kHealthAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nOK";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

// One per accepted client connection. Requests on a keep-alive connection are handled one
// after another; each opens its own origin connection.
class HTTPSProxyHandler : public std::enable_shared_from_this<HTTPSProxyHandler> {
public:
    using Parser = http::request_parser<http::buffer_body>;

    HTTPSProxyHandler(tcp::socket client, std::shared_ptr<ServerShared> server)
        : allowedHosts(makeAllowList(*server)), client_(std::move(client)), server_(std::move(server)) {}

    static asio::awaitable<void> run(std::shared_ptr<HTTPSProxyHandler> self) { co_await self->serve(); }

private:
    static std::vector<std::string> makeAllowList(const ServerShared& server) {
        std::vector<std::string> list{server.state.currentServiceHost.load()};
        list.insert(list.end(), server.settings.allowPatterns.begin(), server.settings.allowPatterns.end());
        return list;
    }

    asio::awaitable<void> serve();
    asio::awaitable<bool> relayResponse(std::shared_ptr<RequestBody> body, bool headRequest);
    asio::awaitable<bool> drainBody();
    asio::awaitable<bool> sendPart(const std::shared_ptr<RequestBody>& body, std::string part);
    static asio::awaitable<void> pumpBody(std::shared_ptr<HTTPSProxyHandler> self, std::shared_ptr<RequestBody> body);
    asio::awaitable<bool> writeClient(std::string_view bytes) {
        auto [ec, n] = co_await asio::async_write(client_, asio::buffer(bytes.data(), bytes.size()), useTuple);
        co_return !ec;
    }
    void closeClient() {
        error_code ignored;
        client_.shutdown(tcp::socket::shutdown_both, ignored);
        client_.close(ignored);
    }
    std::string serializeRequestHead() const;

    std::optional<std::string> targetHost;
    std::optional<int> targetPort;
    std::shared_ptr<TlsStream> clientChannel;  // the origin connection of the current request
    std::deque<std::string> bufferedRequestParts;
    const std::vector<std::string> allowedHosts;

    tcp::socket client_;
    std::shared_ptr<ServerShared> server_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<Parser> parser_;
    // The origin's bytes on their way in. A member, not a local of the relay coroutine: a
    // frame that large would be a fresh heap block for every request.
    std::array<char, 16384> readBuffer_;
};

std::string HTTPSProxyHandler::serializeRequestHead() const {
    // The request line always says HTTP/1.1; the headers, Host included, go unchanged.
    const auto& req = parser_->get();
    std::string out;
    out.reserve(512);
    out.append(req.method_string());
    out += ' ';
    out.append(req.target());
    out += " HTTP/1.1\r\n";
    for (const auto& field : req) {
        out.append(field.name_string());
        out += ": ";
        out.append(field.value());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

asio::awaitable<void> HTTPSProxyHandler::serve() {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    const auto& settings = server_->settings;
    for (;;) {
        parser_ = std::make_unique<Parser>();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        auto [ec, n] = co_await http::async_read_header(client_, buffer_, *parser_, useTuple);
        if (ec) {
            bool closedByPeer = ec == http::error::end_of_stream || ec == asio::error::eof ||
                                ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
            if (!closedByPeer) co_await writeClient(kBadRequest);
            closeClient();
            co_return;
        }
        const auto& req = parser_->get();
        bool keepAlive = req.keep_alive();

        if (req.target() == "/healthcheck") {
            if (!co_await drainBody() || !co_await writeClient(kHealthAnswer) || !keepAlive) {
                closeClient();
                co_return;
            }
            continue;
        }

        auto host = req.find(http::field::host);
        targetHost = host == req.end() ? std::nullopt : std::optional<std::string>(std::string(host->value()));
        targetPort = 443;
        if (!targetHost || !isAllowedHost(allowedHosts, *targetHost)) {
            closeClient();
            co_return;
        }
        bool headRequest = req.method() == http::verb::head;
        bufferedRequestParts.clear();
        bufferedRequestParts.push_back(serializeRequestHead());

        auto body = std::make_shared<RequestBody>();
        body->chunked = req.chunked();
        if (parser_->is_done())
            body->done = true;
        else
            asio::co_spawn(executor, pumpBody(self, body), asio::detached);

        RouteInputs route;
        route.host = *targetHost;
        route.serviceHost = server_->state.currentServiceHost.load();
        route.cachedIP = server_->state.cachedIP.load();
        route.vpnUp = server_->state.vpnFlag.load();
        route.port = settings.originPort;
        route.hostTable = &settings.hostTable;
        OriginTimeouts timeouts{settings.monitorTimeout, settings.preflightTimeout, settings.connectTimeout};
        error_code connectError;
        auto origin = co_await connectToTarget(*server_->tls, route, timeouts, connectError);
        if (!origin) {
            co_await writeClient(proxyErrorResponse("CONN_FAILED"));
            closeClient();
            co_return;
        }
        clientChannel = std::shared_ptr<TlsStream>(std::move(origin));
        bool clientOpen = co_await relayResponse(body, headRequest);
        clientChannel.reset();
        // A body still on its way (the origin answered early) leaves the connection unusable.
        if (!clientOpen || !keepAlive || !body->done || body->failed) {
            closeClient();
            co_return;
        }
    }
}

asio::awaitable<bool> HTTPSProxyHandler::relayResponse(std::shared_ptr<RequestBody> body, bool headRequest) {
    auto executor = co_await asio::this_coro::executor;
    auto origin = clientChannel;
    auto idle = std::make_shared<IdleState>(executor, server_->settings.idleTimeout);
    watchIdle(idle, origin);
    DataForwardingHandler relay(server_->state.currentServiceHost.load(), headRequest);

    auto onError = [&](const error_code& ec) {
        if (idle->fired) return relay.idle();
        if (ec == asio::ssl::error::stream_truncated) {
            relay.errorCaught(OriginFault::UncleanShutdown);
            return relay.channelInactive();
        }
        if (ec == asio::error::eof) return relay.channelInactive();
        return relay.errorCaught(OriginFault::Other);
    };

    RelayAction action;
    bool failed = false;
    // The handshake runs inside the first write: OpenSSL completes it (verifying the origin)
    // before any request byte is encrypted, and the client's last handshake flight and the
    // request head then leave in one segment, so the origin wakes once for both.
    SSL_set_connect_state(origin->native_handle());
    bool handshakeNoted = false;
    while (!bufferedRequestParts.empty()) {
        std::string part = std::move(bufferedRequestParts.front());
        bufferedRequestParts.pop_front();
        auto [ec, n] = co_await asio::async_write(*origin, asio::buffer(part), useTuple);
        idle->lastWrite = Clock::now();
        if (!handshakeNoted && SSL_is_init_finished(origin->native_handle())) {
            server_->tls->noteHandshake(*origin);
            handshakeNoted = true;
        }
        if (ec) {
            action = onError(ec);
            failed = true;
            break;
        }
    }
    if (!failed) {
        body->origin = origin;
        body->idle = idle;
        body->direct = true;
        for (;;) {
            auto [ec, n] = co_await origin->async_read_some(asio::buffer(readBuffer_), useTuple);
            idle->lastRead = Clock::now();
            if (!ec && !idle->fired)
                action = relay.channelRead(std::string_view(readBuffer_.data(), n));
            else
                action = onError(ec ? ec : asio::error::operation_aborted);
            if (ec || action.finished) break;
        }
    }
    idle->done = true;
    idle->timer.cancel();
    body->direct = false;
    body->origin.reset();
    abortStream(*origin);

    bool clientOpen = !action.closeClient;
    if (!action.toClient.empty() && !co_await writeClient(action.toClient)) clientOpen = false;
    co_return clientOpen && action.finished;
}

asio::awaitable<bool> HTTPSProxyHandler::sendPart(const std::shared_ptr<RequestBody>& body, std::string part) {
    if (!body->direct) {
        bufferedRequestParts.push_back(std::move(part));
        co_return true;
    }
    auto origin = body->origin;
    auto [ec, n] = co_await asio::async_write(*origin, asio::buffer(part), useTuple);
    if (body->idle) body->idle->lastWrite = Clock::now();
    co_return !ec;
}

asio::awaitable<void> HTTPSProxyHandler::pumpBody(std::shared_ptr<HTTPSProxyHandler> self,
                                                  std::shared_ptr<RequestBody> body) {
    std::vector<char> chunk(16384);
    auto& parser = *self->parser_;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        auto [ec, n] = co_await http::async_read(self->client_, self->buffer_, parser, useTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            body->failed = true;
            co_return;
        }
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got == 0) continue;
        std::string part = body->chunked ? frameChunk(chunk.data(), got) : std::string(chunk.data(), got);
        if (!co_await self->sendPart(body, std::move(part))) {
            body->failed = true;
            co_return;
        }
    }
    if (body->chunked && !co_await self->sendPart(body, "0\r\n\r\n")) {
        body->failed = true;
        co_return;
    }
    body->done = true;
}

asio::awaitable<bool> HTTPSProxyHandler::drainBody() {
    std::array<char, 4096> scratch;
    while (!parser_->is_done()) {
        parser_->get().body().data = scratch.data();
        parser_->get().body().size = scratch.size();
        auto [ec, n] = co_await http::async_read(client_, buffer_, *parser_, useTuple);
        if (ec && ec != http::error::need_buffer) co_return false;
    }
    co_return true;
}

// ---- the server ----

namespace {

// One event-loop group with its listener; replaced as a whole by a restart.
struct Generation {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<ServerShared> shared;
    std::uint16_t port = 0;

    ~Generation() {
        for (auto& loop : loops) loop->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        guards.clear();
        if (acceptor) {
            error_code ignored;
            acceptor->close(ignored);
        }
        acceptor.reset();
        // Destroying a loop destroys the connections still waiting on it.
        for (auto& loop : loops) loop.reset();
    }
};

asio::awaitable<void> acceptLoop(Generation* generation) {
    std::size_t next = 0;
    auto shared = generation->shared;
    auto& acceptor = *generation->acceptor;
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    for (;;) {
        auto& loop = *generation->loops[next++ % generation->loops.size()];
        auto [ec, socket] = co_await acceptor.async_accept(loop, useTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            backoff.expires_after(std::chrono::milliseconds(20));
            co_await backoff.async_wait(useTuple);
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        auto handler = std::make_shared<HTTPSProxyHandler>(std::move(socket), shared);
        asio::co_spawn(executor, HTTPSProxyHandler::run(std::move(handler)), asio::detached);
    }
}

}  // namespace

struct LocalHTTPSProxy::Impl {
    Impl(ProcessState& s, ProxySettings p) : state(s), settings(std::move(p)) {}
    ProcessState& state;
    ProxySettings settings;
    std::mutex mutex;
    std::unique_ptr<Generation> current;

    void stopLocked() {
        if (!current) return;
        current.reset();
        state.proxyPort.store(0);
    }
};

LocalHTTPSProxy::LocalHTTPSProxy(ProcessState& state, ProxySettings settings)
    : impl_(std::make_unique<Impl>(state, std::move(settings))) {}

LocalHTTPSProxy::~LocalHTTPSProxy() { stop(); }

std::optional<Error> LocalHTTPSProxy::startProxyServer() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopLocked();
    auto generation = std::make_unique<Generation>();
    try {
        auto tls = std::make_shared<OriginTls>(impl_->settings.originCAFiles, impl_->settings.sessionResumption);
        generation->shared = std::make_shared<ServerShared>(ServerShared{impl_->state, impl_->settings, tls});
    } catch (const std::exception& e) {
        return Error{"LocalHTTPSProxy", 1, e.what()};
    }
    unsigned threads = impl_->settings.threads ? impl_->settings.threads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        generation->loops.push_back(std::make_unique<asio::io_context>(1));
        generation->guards.push_back(asio::make_work_guard(*generation->loops.back()));
    }

    auto acceptor = std::make_unique<tcp::acceptor>(*generation->loops.front());
    error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->settings.listenPort);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(256, ec);
    if (ec) return Error{"LocalHTTPSProxy", ec.value(), "cannot listen on 127.0.0.1: " + ec.message()};
    generation->port = acceptor->local_endpoint().port();
    generation->acceptor = std::move(acceptor);

    asio::co_spawn(*generation->loops.front(), acceptLoop(generation.get()), asio::detached);
    for (auto& loop : generation->loops) generation->threads.emplace_back([l = loop.get()] { l->run(); });
    impl_->state.proxyPort.store(generation->port);
    impl_->current = std::move(generation);
    return std::nullopt;
}

void LocalHTTPSProxy::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopLocked();
}

std::uint16_t LocalHTTPSProxy::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current ? impl_->current->port : 0;
}

LocalHTTPSProxy::OriginHandshakes LocalHTTPSProxy::originHandshakes() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current) return {};
    return {impl_->current->shared->tls->handshakes(), impl_->current->shared->tls->resumed()};
}

bool LocalHTTPSProxy::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current != nullptr;
}

void LocalHTTPSProxy::runHealthChecks() {
    auto port = impl_->state.proxyPort.load();
    bool refused = port == 0;
    if (!refused) {
        asio::io_context io;
        tcp::socket socket(io);
        error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (ec == asio::error::connection_refused) {
            refused = true;
        } else if (!ec) {
            // The answer itself changes nothing; asking keeps the check honest about a listener
            // that accepts but no longer serves (it then times out and is left alone).
            static const std::string request =
                "GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            asio::streambuf answer;
            asio::async_write(socket, asio::buffer(request), [&](error_code wec, std::size_t) {
                if (wec) return;
                asio::async_read_until(socket, answer, "\r\n\r\n", [](error_code, std::size_t) {});
            });
            io.run_for(impl_->settings.healthCheckTimeout);
        }
    }
    if (refused) startProxyServer();
    if (impl_->settings.resolverHealthCheck) impl_->settings.resolverHealthCheck();
}

}  // namespace quilvex

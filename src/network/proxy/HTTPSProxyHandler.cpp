// One client connection of the local proxy: reads request heads (Beast's parser), refuses what
// it must not forward, opens the origin connection, passes the request body on with
// back-pressure and feeds the origin's bytes to the response relay, writing what it returns.
#include "network/proxy/ProxyShared.h"

// GCC 12 misreports the coroutine frames of Asio's awaitables (allocated and freed by the same
// class-specific operators) as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "network/http/ChunkedDecoder.h"
#include "network/http/HttpText.h"
#include "network/proxy/RequestRules.h"
#include "network/proxy/ResponseRelay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

namespace quilvex::proxy_detail {

namespace http = boost::beast::http;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A request head longer than this is refused (431). The read buffer is bounded a little above
// it, which also bounds a chunked body's trailer section: Beast would otherwise throw on a
// trailer field of 64 KiB instead of reporting an error.
constexpr std::size_t kHeadLimit = 32 * 1024;
constexpr std::size_t kReadBufferLimit = 48 * 1024;
// Request body bytes held while the origin connection is being opened; the client is not read
// further until they are sent.
constexpr std::size_t kHeldRequestBody = 256 * 1024;

// The exchange's time-out on progress: any byte moving in either direction (origin or client)
// counts; when none moved for the whole time-out, the origin connection is closed, which ends
// the pending read or write.
struct IdleState {
    IdleState(const asio::any_io_executor& executor, std::chrono::milliseconds timeout)
        : timer(executor), timeout(timeout), lastProgress(SteadyClock::now()) {}
    void progress() { lastProgress = SteadyClock::now(); }
    asio::steady_timer timer;
    std::chrono::milliseconds timeout;
    SteadyClock::time_point lastProgress;
    bool fired = false;
    bool done = false;
};

// A request body on its way to the origin: parts are held until the origin connection is up
// and flushed, then written straight through.
struct RequestBody {
    explicit RequestBody(const asio::any_io_executor& executor) : wake(executor, SteadyClock::time_point::max()) {}
    bool chunked = false;  // the client framed it in chunks: frame it again towards the origin
    bool direct = false;   // the held parts were flushed; later parts go straight to the origin
    bool done = false;     // the whole body was read from the client (and handed on)
    bool failed = false;   // the client or the origin failed while the body was moving
    bool abandoned = false;  // the exchange ended: the pump stops
    std::shared_ptr<TlsStream> origin;
    std::shared_ptr<IdleState> idle;
    asio::steady_timer wake;  // cancelled when the pump may go on
};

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

void watchIdle(std::shared_ptr<IdleState> idle, std::shared_ptr<TlsStream> origin) {
    if (idle->done) return;
    auto deadline = idle->lastProgress + idle->timeout;
    if (SteadyClock::now() >= deadline) {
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
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

// One per accepted client connection. Requests on a keep-alive connection are handled one
// after another; each opens its own origin connection.
class HTTPSProxyHandler : public std::enable_shared_from_this<HTTPSProxyHandler> {
public:
    using Parser = http::request_parser<http::buffer_body>;

    HTTPSProxyHandler(tcp::socket client, std::shared_ptr<ServerShared> server)
        : allowedHosts(makeAllowList(*server)),
          client_(std::move(client)),
          server_(std::move(server)),
          buffer_(kReadBufferLimit),
          headTimer_(client_.get_executor()) {}
    ~HTTPSProxyHandler() {
        if (connectionId_) server_->connections->remove(*connectionId_);
    }

    static void start(std::shared_ptr<HTTPSProxyHandler> self) {
        std::weak_ptr<HTTPSProxyHandler> weak = self;
        auto executor = self->client_.get_executor();
        self->connectionId_ = self->server_->connections->admit([weak, executor] {
            asio::post(executor, [weak] {
                if (auto handler = weak.lock()) handler->closeClient();
            });
        });
        if (!self->connectionId_) return self->closeClient();
        asio::co_spawn(executor, run(std::move(self)), asio::detached);
    }

private:
    static asio::awaitable<void> run(std::shared_ptr<HTTPSProxyHandler> self) { co_await self->serve(); }

    static std::vector<std::string> makeAllowList(const ServerShared& server) {
        std::vector<std::string> list{server.state.currentServiceHost.load()};
        list.insert(list.end(), server.settings.allowPatterns.begin(), server.settings.allowPatterns.end());
        return list;
    }

    asio::awaitable<void> serve();
    // How an exchange with the origin ended for the client connection.
    enum class Exchange {
        ClientOpen,      // answered; the client connection may carry the next request
        ClientClosed,    // answered or failed; the client connection is done with
        DiedUnanswered,  // a kept origin connection failed before any answer: nothing was sent
    };
    asio::awaitable<Exchange> relayResponse(std::shared_ptr<RequestBody> body, bool headRequest,
                                            const OriginConnection& connection);
    asio::awaitable<bool> drainBody();
    asio::awaitable<bool> sendPart(const std::shared_ptr<RequestBody>& body, std::string part);
    static asio::awaitable<void> pumpBody(std::shared_ptr<HTTPSProxyHandler> self, std::shared_ptr<RequestBody> body);
    asio::awaitable<bool> writeClient(std::string_view bytes) {
        auto [ec, n] = co_await asio::async_write(client_, asio::buffer(bytes.data(), bytes.size()), useTuple);
        co_return !ec;
    }
    void closeClient() {
        error_code ignored;
        headTimer_.cancel();
        client_.shutdown(tcp::socket::shutdown_both, ignored);
        client_.close(ignored);
    }
    // A request head must arrive within the time-out: a connection that sends nothing, or its
    // head a byte at a time, is closed.
    void armHeadTimer(std::chrono::milliseconds timeout) {
        waitingForHead_ = true;
        headTimer_.expires_after(timeout);
        headTimer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) return;
            // An expiry queued just as the head arrived must not end the request.
            if (auto self = weak.lock(); self && self->waitingForHead_) self->closeClient();
        });
    }
    std::string serializeRequestHead(std::string_view target) const;

    std::optional<std::string> targetHost;
    std::shared_ptr<TlsStream> clientChannel;  // the origin connection of the current request
    std::deque<std::string> bufferedRequestParts;
    std::size_t bufferedBytes_ = 0;
    const std::vector<std::string> allowedHosts;

    tcp::socket client_;
    std::shared_ptr<ServerShared> server_;
    boost::beast::flat_buffer buffer_;
    std::unique_ptr<Parser> parser_;
    asio::steady_timer headTimer_;
    bool waitingForHead_ = false;
    std::optional<ClientConnections::Id> connectionId_;
    // The origin's bytes on their way in. A member, not a local of the relay coroutine: a
    // frame that large would be a fresh heap block for every request.
    std::array<char, 16384> readBuffer_;
};

std::string HTTPSProxyHandler::serializeRequestHead(std::string_view target) const {
    // The request line always says HTTP/1.1. The client's connection headers describe its
    // connection to us, not ours to the origin: they are dropped and ours are set; every other
    // header, Host included, goes unchanged and in its order.
    const auto& req = parser_->get();
    std::vector<std::string> hopByHop;
    for (const auto& field : req)
        if (httptext::iequals(field.name_string(), "Connection"))
            hopByHop = connectionOptions(std::string_view(field.value().data(), field.value().size()), std::move(hopByHop));
    std::string out;
    out.reserve(512);
    out.append(req.method_string());
    out += ' ';
    out.append(target);
    out += " HTTP/1.1\r\n";
    for (const auto& field : req) {
        if (isHopByHop(field.name_string(), hopByHop)) continue;
        out.append(field.name_string());
        out += ": ";
        out.append(field.value());
        out += "\r\n";
    }
    // No Connection header of ours, even when the connection will not be kept: the origin would
    // answer "close", and that answer closes the client's connection too (the relay honours an
    // origin's close towards the client), so every request would cost the client a new
    // connection. An unkept origin connection is reset by us once its response has ended.
    out += "\r\n";
    return out;
}

asio::awaitable<void> HTTPSProxyHandler::serve() {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    const auto& settings = server_->settings;
    bool first = true;
    for (;;) {
        parser_ = std::make_unique<Parser>();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        server_->connections->setIdle(*connectionId_, true);
        armHeadTimer(first ? settings.requestHeadTimeout : settings.keepAliveTimeout);
        first = false;
        auto [ec, n] = co_await http::async_read_header(client_, buffer_, *parser_, useTuple);
        waitingForHead_ = false;
        headTimer_.cancel();
        server_->connections->setIdle(*connectionId_, false);
        if (ec) {
            bool closedByPeer = ec == http::error::end_of_stream || ec == asio::error::eof ||
                                ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
                                ec == asio::error::bad_descriptor;
            if (!closedByPeer)
                co_await writeClient(ec == http::error::header_limit || ec == http::error::buffer_overflow
                                         ? kHeadTooLarge
                                         : kBadRequest);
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

        // One Host header: the allow-list checks one, and an origin might read another.
        if (req.count(http::field::host) > 1) {
            co_await writeClient(kBadRequest);
            closeClient();
            co_return;
        }
        auto host = req.find(http::field::host);
        targetHost = host == req.end() ? std::nullopt : std::optional<std::string>(std::string(host->value()));
        if (!targetHost || !isAllowedHost(allowedHosts, *targetHost)) {
            closeClient();
            co_return;
        }
        // Host names are compared, looked up and sent as SNI in one letter case.
        targetHost = httptext::lower(*targetHost);
        // Only the Host header names the destination: a target naming another host would reach
        // that host's virtual server past the allow-list.
        auto target = originFormTarget(std::string_view(req.target().data(), req.target().size()), *targetHost);
        if (!target) {
            co_await writeClient(kBadRequest);
            closeClient();
            co_return;
        }
        bool headRequest = req.method() == http::verb::head;
        std::string head = serializeRequestHead(*target);
        // Sent again on a new connection when a kept one turns out dead before any answer; only
        // when that cannot do a thing twice, and only without a body (it is gone by then).
        bool retryable = idempotentMethod(std::string_view(req.method_string().data(), req.method_string().size())) &&
                         parser_->is_done();
        bufferedRequestParts.clear();
        bufferedBytes_ = 0;
        bufferedRequestParts.push_back(head);

        auto body = std::make_shared<RequestBody>(executor);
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
        Exchange outcome = Exchange::DiedUnanswered;
        for (int attempt = 0; attempt < 2 && outcome == Exchange::DiedUnanswered; ++attempt) {
            // A retry takes a new connection: the pool may hold more that died the same way.
            auto* pool = attempt == 0 ? server_->pool.get() : nullptr;
            error_code connectError;
            auto origin = co_await connectToTarget(*server_->tls, *server_->verdicts, pool, route, timeouts,
                                                   connectError);
            if (!origin.stream) {
                if (!origin.cachedAddress.empty()) server_->verdicts->forget(route.host, origin.cachedAddress);
                body->abandoned = true;
                body->wake.cancel();
                co_await writeClient(proxyErrorResponse("CONN_FAILED"));
                closeClient();
                co_return;
            }
            if (attempt > 0) {
                bufferedRequestParts.clear();
                bufferedRequestParts.push_back(head);
            }
            clientChannel = origin.stream;
            outcome = co_await relayResponse(body, headRequest, origin);
            clientChannel.reset();
            if (outcome == Exchange::DiedUnanswered && !retryable) {
                co_await writeClient(proxyErrorResponse("TLS_MIDSTREAM"));
                outcome = Exchange::ClientClosed;
            } else if (outcome == Exchange::DiedUnanswered && settings.failures) {
                settings.failures->write("Proxy: a kept origin connection closed before answering; sent again on a new one");
            }
        }
        body->abandoned = true;
        body->wake.cancel();
        // A body still on its way (the origin answered early) leaves the connection unusable.
        if (outcome != Exchange::ClientOpen || !keepAlive || !body->done || body->failed) {
            closeClient();
            co_return;
        }
    }
}

asio::awaitable<HTTPSProxyHandler::Exchange> HTTPSProxyHandler::relayResponse(std::shared_ptr<RequestBody> body,
                                                                              bool headRequest,
                                                                              const OriginConnection& connection) {
    auto executor = co_await asio::this_coro::executor;
    auto origin = connection.stream;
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
    bool clientOpen = true;
    // The handshake runs inside the first write: OpenSSL completes it (verifying the origin)
    // before any request byte is encrypted, and the client's last handshake flight and the
    // request head then leave in one segment, so the origin wakes once for both. A kept
    // connection is long past its handshake.
    if (!connection.reused) SSL_set_connect_state(origin->native_handle());
    bool handshakeNoted = connection.reused;
    while (!bufferedRequestParts.empty()) {
        std::string part = std::move(bufferedRequestParts.front());
        bufferedRequestParts.pop_front();
        bufferedBytes_ -= std::min(bufferedBytes_, part.size());
        auto [ec, n] = co_await asio::async_write(*origin, asio::buffer(part), useTuple);
        idle->progress();
        if (!handshakeNoted && SSL_is_init_finished(origin->native_handle())) {
            server_->tls->noteHandshake(*origin);
            handshakeNoted = true;
        }
        if (ec) {
            // A session that cannot be resumed (the server changed its TLS version or its
            // certificate no longer verifies) must not lock the host out: forget it.
            if (!handshakeNoted) server_->tls->forget(*targetHost);
            action = onError(ec);
            failed = true;
            break;
        }
    }
    if (!failed) {
        body->origin = origin;
        body->idle = idle;
        body->direct = true;
        body->wake.cancel();
        for (;;) {
            auto [ec, n] = co_await origin->async_read_some(asio::buffer(readBuffer_), useTuple);
            idle->progress();
            if (!ec && !idle->fired)
                action = relay.channelRead(std::string_view(readBuffer_.data(), n));
            else
                action = onError(ec ? ec : asio::error::operation_aborted);
            if (ec || action.finished) break;
            // Streamed parts and interim answers go out as they come; the origin is read again
            // only once they are written, so a slow client slows the origin down.
            if (!action.toClient.empty()) {
                if (!co_await writeClient(action.toClient)) {
                    clientOpen = false;
                    break;
                }
                idle->progress();
            }
        }
    }
    idle->done = true;
    idle->timer.cancel();
    body->direct = false;
    body->origin.reset();
    // A kept connection the origin had closed meanwhile: nothing reached anyone yet.
    bool diedUnanswered = connection.reused && clientOpen && !idle->fired && !relay.anyResponseByte() &&
                          !relay.originReusable();
    if (server_->pool && clientOpen && !idle->fired && relay.originReusable() && body->done && !body->failed) {
        server_->pool->put(connection.poolKey, origin);
    } else {
        abortStream(*origin);
        // The route failed this request: its address is tested again next time.
        if (!diedUnanswered && !relay.receivedHead() && !connection.cachedAddress.empty())
            server_->verdicts->forget(*targetHost, connection.cachedAddress);
    }
    if (diedUnanswered) co_return Exchange::DiedUnanswered;

    if (!clientOpen) co_return Exchange::ClientClosed;
    clientOpen = !action.closeClient;
    if (!action.toClient.empty() && !co_await writeClient(action.toClient)) clientOpen = false;
    co_return clientOpen && action.finished ? Exchange::ClientOpen : Exchange::ClientClosed;
}

asio::awaitable<bool> HTTPSProxyHandler::sendPart(const std::shared_ptr<RequestBody>& body, std::string part) {
    if (!body->direct) {
        bufferedBytes_ += part.size();
        bufferedRequestParts.push_back(std::move(part));
        co_return true;
    }
    auto origin = body->origin;
    auto [ec, n] = co_await asio::async_write(*origin, asio::buffer(part), useTuple);
    if (body->idle) body->idle->progress();
    co_return !ec;
}

asio::awaitable<void> HTTPSProxyHandler::pumpBody(std::shared_ptr<HTTPSProxyHandler> self,
                                                  std::shared_ptr<RequestBody> body) {
    std::vector<char> chunk(16384);
    auto& parser = *self->parser_;
    while (!parser.is_done()) {
        // Back-pressure: while the origin connection is being opened, at most a bounded amount
        // of body is held; the client is not read until it has gone out.
        while (!body->direct && !body->abandoned && self->bufferedBytes_ >= kHeldRequestBody) {
            body->wake.expires_at(SteadyClock::time_point::max());
            co_await body->wake.async_wait(useTuple);
        }
        if (body->abandoned) {
            body->failed = true;
            co_return;
        }
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        // Each part goes on as it arrives: a whole read would hold a short part back until the
        // chunk is full or the body ends.
        auto [ec, n] = co_await http::async_read_some(self->client_, self->buffer_, parser, useTuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec || body->abandoned) {
            body->failed = true;
            co_return;
        }
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got == 0) continue;
        std::string part = body->chunked ? frameChunk(std::string_view(chunk.data(), got)) : std::string(chunk.data(), got);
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

void startClientConnection(tcp::socket client, std::shared_ptr<ServerShared> server) {
    HTTPSProxyHandler::start(std::make_shared<HTTPSProxyHandler>(std::move(client), std::move(server)));
}

}  // namespace quilvex::proxy_detail

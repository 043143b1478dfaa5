/*
 * Runs an HTTP/1.1 server on a pool of threads that share one io_context. Impl::accept keeps
 * accepting connections and gives each socket its own strand and a Session. The Session registers
 * with the shared ClientConnections table, then loops through read, route and answer until the
 * client or an error ends it. A Session stays alive only through the handlers it has pending, so
 * stop() ends every connection by stopping and destroying the context. Impl's mutex serialises
 * start() and stop().
 */
#include "network/http/HttpServer.h"

#include "network/http/ClientConnections.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quilvex {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One client connection: reads requests one after the other (keep-alive) and answers each
// through the router. Owns its socket and buffers; kept alive by its pending operations.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, const HttpRouter& router, const HttpServer::Options& options,
            std::shared_ptr<ClientConnections> connections)
        : stream_(std::move(socket)),
          // Bounded a little above the head limit: this also bounds a chunked body's trailer
          // section, on which Beast would otherwise throw (a field of 64 KiB) instead of failing.
          buffer_(options.headLimit + 16 * 1024),
          router_(router),
          options_(options),
          connections_(std::move(connections)) {}
    // A session refused by admit has no id, so there is nothing to remove from the table.
    ~Session() {
        if (id_) connections_->remove(*id_);
    }

    // This must run after the Session is owned by a shared_ptr, because shared_from_this needs
    // one. The eviction callback holds only a weak pointer, so the table never keeps a session
    // alive, and it posts close onto the session's strand rather than closing from whichever
    // thread evicts.
    void run() {
        std::weak_ptr<Session> weak = shared_from_this();
        auto executor = stream_.get_executor();
        id_ = connections_->admit([weak, executor] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->close();
            });
        });
        // When admit gives no id, the connection is closed at once; with no handler pending, the
        // session ends when the caller's pointer goes.
        if (!id_) return close();
        // Reading starts on the strand, so all of this session's handlers run one at a time.
        asio::dispatch(executor, [self = shared_from_this()] { self->read(); });
    }

private:
    // The session is marked idle while it waits, so the table may pick it for eviction. Beast's
    // parser takes one message, so a fresh one is made per request, and the single deadline covers
    // both head and body.
    void read() {
        connections_->setIdle(*id_, true);
        parser_.emplace();
        parser_->body_limit(options_.bodyLimit);
        parser_->header_limit(static_cast<std::uint32_t>(options_.headLimit));
        stream_.expires_after(options_.idleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->onRead(ec);
                         });
    }

    // Each error answer passes keepAlive false, so the connection closes once the answer is
    // written. A timeout, or a connection that is already gone, is closed without an answer
    // because nobody would read it.
    void onRead(beast::error_code ec) {
        connections_->setIdle(*id_, false);
        if (ec == http::error::body_limit) return answer(status(413, "Payload Too Large"), false);
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return answer(status(431, "Request Header Fields Too Large"), false);
        if (ec == beast::error::timeout || ec == asio::error::eof || ec == http::error::end_of_stream ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            return close();
        if (ec) return answer(HttpResponse::badRequest(), false);
        auto req = parser_->release();
        HttpRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        for (const auto& field : req)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(req.body());
        HttpResponse response;
        // A target that does not split into path and query gets 400, but unlike the read errors it
        // keeps the connection if the client asked for keep-alive.
        if (auto split = splitRequestTarget(request.target)) {
            request.path = std::move(split->first);
            request.query = std::move(split->second);
            try {
                response = router_.dispatch(request);
            } catch (const std::exception&) {
                // A failing handler answers 500; the server and this connection go on.
                response = status(500, "Internal Server Error");
            }
        } else {
            response = HttpResponse::badRequest();
        }
        answer(std::move(response), req.keep_alive(), req.version(), request.method == "HEAD");
    }

    static HttpResponse status(unsigned code, const char* reason) {
        HttpResponse r;
        r.status = code;
        r.reason = reason;
        return r;
    }

    // Error answers keep the default version 11, meaning HTTP/1.1. The response is held by a
    // shared_ptr captured in the write handler, so it lives until async_write completes.
    void answer(HttpResponse response, bool keepAlive, unsigned version = 11, bool headRequest = false) {
        auto res = std::make_shared<http::response<http::string_body>>();
        res->version(version);
        res->result(response.status);
        if (!response.reason.empty()) res->reason(response.reason);
        for (auto& [k, v] : response.headers) res->insert(k, v);
        res->body() = std::move(response.body);
        res->keep_alive(keepAlive);
        // prepare_payload sets Content-Length from the body. For HEAD the body is then emptied and
        // the length restored: a 5-byte body gives Content-Length: 5 and nothing after the head.
        res->prepare_payload();
        if (headRequest) {
            // The GET answer's length, no body.
            auto length = res->body().size();
            res->body().clear();
            res->content_length(length);
        }
        // The same idle timeout bounds the write, so a client that stops reading fails the write
        // with a timeout.
        stream_.expires_after(options_.idleTimeout);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                              // A failed write or a close-marked answer ends the connection;
                              // otherwise the next request is read on the same connection.
                              if (ec || !res->keep_alive()) return self->close();
                              self->read();
                          });
    }

    // Errors are ignored because the socket may already be closed. Closing cancels a pending read,
    // whose handler then sees operation_aborted and takes the close path.
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const HttpRouter& router_;
    const HttpServer::Options& options_;
    std::shared_ptr<ClientConnections> connections_;
    std::optional<ClientConnections::Id> id_;
};

}  // namespace

struct HttpServer::Impl {
    HttpRouter router;
    Options options;
    std::unique_ptr<asio::io_context> ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    // It is atomic because port() may be read from any thread while start() or stop() writes it.
    std::atomic<std::uint16_t> port{0};
    std::shared_ptr<ClientConnections> connections;
    std::mutex mutex;  // start/stop
    bool started = false;
    bool stopped = false;

    // Each accepted socket gets its own strand, so one connection's handlers never overlap while
    // different connections spread over the threads. An aborted accept or a closed acceptor ends
    // the loop; any other accept error drops only that attempt.
    void accept() {
        acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
            if (!ec) std::make_shared<Session>(std::move(socket), router, options, connections)->run();
            accept();
        });
    }
};

HttpServer::HttpServer(HttpRouter router) : HttpServer(std::move(router), Options{}) {}

HttpServer::HttpServer(HttpRouter router, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->router = std::move(router);
    impl_->options = std::move(options);
    // With zero threads nothing would run the context, so the count becomes one.
    if (impl_->options.threads == 0) impl_->options.threads = 1;
    impl_->connections = std::make_shared<ClientConnections>(impl_->options.maxConnections);
}

HttpServer::~HttpServer() { stop(); }

std::optional<Error> HttpServer::start() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started) return Error{"HttpServer", 1, "the server was already started"};
    // started is set before anything can fail, so even a failed start cannot be tried again.
    impl_->started = true;
    // The thread count is passed as the context's concurrency hint.
    impl_->ioc = std::make_unique<asio::io_context>(static_cast<int>(impl_->options.threads));
    beast::error_code ec;
    auto address = asio::ip::make_address(impl_->options.address, ec);
    if (ec) return Error{"HttpServer", ec.value(), "bad listen address: " + impl_->options.address};
    tcp::endpoint endpoint(address, impl_->options.port);
    auto acceptor = std::make_unique<tcp::acceptor>(*impl_->ioc);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t bound = 0;
    // With port 0 the system picks a free port; the bound endpoint reveals which one, and port()
    // then reports it.
    if (!ec) bound = acceptor->local_endpoint(ec).port();
    if (ec) return Error{"HttpServer", ec.value(), ec.message()};
    impl_->port = bound;
    impl_->acceptor = std::move(acceptor);
    // The first accept is queued before the threads start, so run() has work and does not return
    // at once.
    impl_->accept();
    for (unsigned i = 0; i < impl_->options.threads; ++i)
        impl_->threads.emplace_back([ioc = impl_->ioc.get()] { ioc->run(); });
    return std::nullopt;
}

std::uint16_t HttpServer::port() const { return impl_->port.load(); }

void HttpServer::stop() {
    std::lock_guard lock(impl_->mutex);
    // This returns early when stop() already ran, or when start() never created a context.
    if (impl_->stopped || !impl_->ioc) return;
    impl_->stopped = true;
    impl_->ioc->stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    // Destroying the context destroys the pending handlers and with them every session, which
    // closes the client connections now rather than at exit.
    impl_->acceptor.reset();
    impl_->ioc.reset();
    impl_->port = 0;
}

}  // namespace quilvex

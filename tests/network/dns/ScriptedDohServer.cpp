/*
 * Runs a scripted HTTPS server on a loopback port with its own thread driving a private
 * io_context. The constructor loads the certificate and key, binds port 0, spawns the accept loop
 * and starts the thread. Each accepted socket gets a detached session coroutine that does the TLS
 * handshake and then serves HTTP/1.1 requests one after another, asking the script for each reply.
 * Sessions append requests and bump counters on the io thread while tests read them from their own
 * thread, so requests sit behind a mutex and counters are atomic.
 */
#include "ScriptedDohServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <thread>

namespace quilvex::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct ScriptedDohServer::Impl {
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    Script script;
    // Guards requests only; the counters below are atomic and are read without it.
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::atomic<int> connections{0}, failedHandshakes{0};
    std::thread thread;

    asio::awaitable<void> session(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ssl);
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        } catch (...) {
            // A failed handshake is counted here and never reaches connections, so each connection
            // lands in exactly one of the two counters.
            ++failedHandshakes;
            co_return;
        }
        ++connections;
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request<http::string_body> req;
                co_await http::async_read(stream, buffer, req, asio::use_awaitable);
                Request r{std::string(req.method_string()), std::string(req.target()),
                          std::string(req[http::field::content_type]), req.body()};
                // The script runs on the io thread without the lock held, before the request is
                // recorded.
                Reply reply = script(r);
                {
                    std::lock_guard lock(mutex);
                    requests.push_back(std::move(r));
                }
                // A hanging reply leaves the client waiting with no answer; the one-hour timer
                // keeps the coroutine suspended until the destructor stops the io_context.
                if (reply.hang) {
                    asio::steady_timer forever(io, std::chrono::hours(1));
                    co_await forever.async_wait(asio::use_awaitable);
                    co_return;
                }
                // 11 means HTTP/1.1.
                http::response<http::string_body> res{http::status(reply.status), 11};
                res.set(http::field::content_type, "application/dns-message");
                res.body() = reply.body;
                // Mirrors the client's keep-alive, so the loop serves more requests on the same
                // connection until the client asks to close; a read error, such as the client
                // hanging up, ends it through the catch below.
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!res.keep_alive()) break;
            }
        } catch (...) {
        }
    }

    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, session(std::move(s)), asio::detached);
        }
    }
};

ScriptedDohServer::ScriptedDohServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                                     Script script, bool requestClientCertificate)
    : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    impl_->ssl.use_certificate_chain_file(cert.string());
    impl_->ssl.use_private_key_file(key.string(), asio::ssl::context::pem);
    if (requestClientCertificate) {
        impl_->ssl.set_verify_mode(asio::ssl::verify_peer);
        // Asks for a client certificate but approves every chain the client presents.
        impl_->ssl.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    }
    // Port 0 lets the OS choose a free port, which port() reads back from the acceptor.
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

ScriptedDohServer::~ScriptedDohServer() {
    // Stopping abandons every pending coroutine, hung sessions included, so join returns promptly.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t ScriptedDohServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::vector<ScriptedDohServer::Request> ScriptedDohServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

int ScriptedDohServer::connections() const { return impl_->connections; }
int ScriptedDohServer::failedHandshakes() const { return impl_->failedHandshakes; }

}  // namespace quilvex::testing

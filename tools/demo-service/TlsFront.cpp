#include "TlsFront.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <thread>

namespace quilvex::demo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// Makes each awaited operation return its error_code in a tuple instead of throwing, so every
// failure is handled by testing ec.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Exact, case-sensitive match; "Serve" or " serve" give nullopt.
std::optional<ConnectionMode> connectionModeFromText(std::string_view text) {
    if (text == "serve") return ConnectionMode::serve;
    if (text == "refuse") return ConnectionMode::refuse;
    if (text == "stall") return ConnectionMode::stall;
    return std::nullopt;
}

std::string_view connectionModeText(ConnectionMode mode) {
    switch (mode) {
    case ConnectionMode::serve: return "serve";
    case ConnectionMode::refuse: return "refuse";
    case ConnectionMode::stall: return "stall";
    }
    return "serve";
}

namespace {

// One client connection and its loopback connection to the HTTP server; whichever side ends
// first closes both.
struct Relay : std::enable_shared_from_this<Relay> {
    asio::ssl::stream<tcp::socket> client;
    tcp::socket backend;
    asio::steady_timer deadline;  // handshake and loopback connect
    // Makes close() run once. It also stops backendToClient from attempting a TLS shutdown on a
    // stream that is already closed.
    bool closed = false;

    Relay(tcp::socket socket, asio::ssl::context& tls)
        : client(std::move(socket), tls), backend(client.get_executor()), deadline(client.get_executor()) {}

    // Closing both sockets aborts every pending read and write, which ends both pump loops.
    // Cancelling the deadline makes its handler see an error and skip closing.
    void close() {
        if (closed) return;
        closed = true;
        deadline.cancel();
        error_code ignored;
        client.lowest_layer().close(ignored);
        backend.close(ignored);
    }

    // The parameter keeps the relay alive while the coroutine runs.
    asio::awaitable<void> clientToBackend([[maybe_unused]] std::shared_ptr<Relay> keepAlive) {
        // Each chunk of up to 16 KiB is fully written before the next read, so a slow backend
        // slows reads from the client.
        std::array<char, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), useTuple);
            if (ec) break;
            auto [wec, w] = co_await asio::async_write(backend, asio::buffer(buf.data(), n), useTuple);
            if (wec) break;
        }
        // The client is done sending; let the server finish its answer.
        error_code ignored;
        // Only the sending direction to the backend is shut down, so the server can still finish
        // its answer. The relay is closed from the other direction.
        backend.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // When the backend ends or fails, the client gets a TLS close_notify, unless the relay is
    // already closed, and then both sockets are closed.
    asio::awaitable<void> backendToClient([[maybe_unused]] std::shared_ptr<Relay> keepAlive) {
        std::array<char, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await backend.async_read_some(asio::buffer(buf), useTuple);
            if (ec) break;
            auto [wec, w] = co_await asio::async_write(client, asio::buffer(buf.data(), n), useTuple);
            if (wec) break;
        }
        if (!closed) co_await client.async_shutdown(useTuple);
        close();
    }
};

}  // namespace

struct TlsFront::Impl : std::enable_shared_from_this<Impl> {
    asio::io_context io;
    // Keeps the thread running while the port is closed (refuse) and nothing else is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{io.get_executor()};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t backendPort = 0;
    // Atomic because port() reads it from any thread. After binding port 0 it holds the system's
    // choice, which a later rebind out of refuse reuses.
    std::atomic<std::uint16_t> boundPort{0};
    std::atomic<ConnectionMode> currentMode{ConnectionMode::serve};
    // Weak pointers, so finished relays are freed. stop() closes those still alive.
    std::list<std::weak_ptr<Relay>> relays;
    // Sockets accepted in stall mode stay open here with no handshake and no deadline until the
    // mode leaves stall or stop() runs.
    std::list<tcp::socket> held;  // stalled connections
    std::thread thread;
    std::once_flag stopped;
    std::filesystem::path certFile, keyFile;

    // The first failing step stops the chain and becomes the returned Error. reuse_address lets
    // the same port be bound again after refuse closed the listener. shared_from_this requires
    // Impl to be owned by a shared_ptr, as impl_ is.
    std::optional<Error> bind(std::uint16_t port) {
        error_code ec;
        tcp::acceptor a(io);
        tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
        a.open(at.protocol(), ec);
        if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) a.bind(at, ec);
        if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return Error{"TlsFront", ec.value(), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()};
        boundPort = a.local_endpoint().port();
        acceptor.emplace(std::move(a));
        asio::co_spawn(io, accept(shared_from_this()), asio::detached);
        return std::nullopt;
    }

    // `keepAlive` holds the front until the listener closes.
    asio::awaitable<void> accept([[maybe_unused]] std::shared_ptr<Impl> keepAlive) {
        for (;;) {
            if (!acceptor) co_return;
            auto [ec, socket] = co_await acceptor->async_accept(useTuple);
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) co_return;
                continue;
            }
            if (currentMode == ConnectionMode::stall) {
                held.push_back(std::move(socket));
                continue;
            }
            auto relay = std::make_shared<Relay>(std::move(socket), tls);
            relays.remove_if([](const auto& w) { return w.expired(); });
            relays.push_back(relay);
            asio::co_spawn(io, serve(relay), asio::detached);
        }
    }

    // If the deadline fires first, close() makes the pending handshake or connect fail. For
    // example, a client that connects but never sends its TLS hello is dropped after 10 s.
    // cancel() delivers operation_aborted, so the timer handler skips close.
    asio::awaitable<void> serve(std::shared_ptr<Relay> relay) {
        relay->deadline.expires_after(std::chrono::seconds(10));
        relay->deadline.async_wait([weak = std::weak_ptr<Relay>(relay)](error_code ec) {
            if (auto r = weak.lock(); r && !ec) r->close();
        });
        auto [hec] = co_await relay->client.async_handshake(asio::ssl::stream_base::server, useTuple);
        if (hec) {
            relay->close();
            co_return;
        }
        auto [cec] = co_await relay->backend.async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), backendPort), useTuple);
        relay->deadline.cancel();
        if (cec) {
            relay->close();
            co_return;
        }
        // Both directions run on the front's single thread, so the Relay's members need no lock.
        asio::co_spawn(io, relay->clientToBackend(relay), asio::detached);
        co_await relay->backendToClient(relay);
    }

    void closeListener() {
        if (acceptor) {
            error_code ignored;
            acceptor->close(ignored);
            acceptor.reset();
        }
    }

    void releaseHeld() {
        for (auto& s : held) {
            error_code ignored;
            s.close(ignored);
        }
        held.clear();
    }

    // Runs `work` on the front's thread and waits for it.
    void runOnThread(std::function<void()> work) {
        if (!thread.joinable()) return work();
        std::promise<void> done;
        asio::post(io, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
};

TlsFront::TlsFront(std::filesystem::path certFile, std::filesystem::path keyFile, std::uint16_t backendPort)
    : impl_(std::make_shared<Impl>()) {
    impl_->certFile = std::move(certFile);
    impl_->keyFile = std::move(keyFile);
    impl_->backendPort = backendPort;
}

TlsFront::~TlsFront() { stop(); }

// The certificate and key are loaded before binding, so a bad certificate leaves no listener open.
// TLS 1.2 is the lowest version allowed.
std::optional<Error> TlsFront::start(std::uint16_t port) {
    if (impl_->thread.joinable()) return Error{"TlsFront", 1, "already started"};
    error_code ec;
    impl_->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl_->tls.use_certificate_chain_file(impl_->certFile.string(), ec);
    if (!ec) impl_->tls.use_private_key_file(impl_->keyFile.string(), asio::ssl::context::pem, ec);
    if (ec) return Error{"TlsFront", ec.value(), "cannot load the server certificate: " + ec.message()};
    if (auto err = impl_->bind(port)) return err;
    // The thread holds its own copy of impl_, so Impl lives until run() returns.
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
    return std::nullopt;
}

std::uint16_t TlsFront::port() const { return impl_->boundPort; }

ConnectionMode TlsFront::mode() const { return impl_->currentMode; }

// Setting the current mode again does nothing. serve→refuse closes the listener, so new connects
// are refused while existing relays go on. refuse→serve or refuse→stall binds boundPort again.
// stall→refuse first closes the held sockets.
void TlsFront::setMode(ConnectionMode mode) {
    impl_->runOnThread([impl = impl_.get(), mode] {
        ConnectionMode old = impl->currentMode.exchange(mode);
        if (old == mode) return;
        if (old == ConnectionMode::stall) impl->releaseHeld();
        if (mode == ConnectionMode::refuse) {
            impl->closeListener();
        } else if (old == ConnectionMode::refuse) {
            (void)impl->bind(impl->boundPort);  // the same port again; a failure leaves it refused
        }
    });
}

// call_once makes the destructor's call a no-op after an explicit stop(). Closing the relays and
// dropping the guard leaves nothing pending, so join() returns.
void TlsFront::stop() {
    std::call_once(impl_->stopped, [this] {
        impl_->runOnThread([impl = impl_.get()] {
            impl->closeListener();
            impl->releaseHeld();
            for (auto& w : impl->relays)
                if (auto r = w.lock()) r->close();
            impl->relays.clear();
            impl->keepRunning.reset();
        });
        // Every pending operation was cancelled above, so the loop runs dry and returns.
        if (impl_->thread.joinable()) impl_->thread.join();
    });
}

}  // namespace quilvex::demo

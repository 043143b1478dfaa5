// The proxy's server side: settings, the allow-list, the event-loop group with its listener,
// and the health check on the proxy's own control loop. Client connections are served in
// HTTPSProxyHandler.cpp.
#include "network/proxy/LocalHTTPSProxy.h"

// GCC 12 misreports the coroutine frames of Asio's awaitables (allocated and freed by the same
// class-specific operators) as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "network/http/HttpText.h"
#include "network/proxy/ProxyShared.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <thread>

namespace quilvex {

using namespace proxy_detail;
using boost::system::error_code;

ProxySettings ProxySettings::fromDeployment(const Deployment& deployment) {
    ProxySettings s;
    s.allowPatterns = deployment.proxyAllowList;
    s.originCAFiles = deployment.originCAFiles;
    s.originPort = deployment.originPort;
    return s;
}

bool isAllowedHost(const std::vector<std::string>& patterns, std::string_view host) {
    // "evil.test/.svc.test" ends with ".svc.test" but is no host name of that domain.
    if (!httptext::isValidHostName(host)) return false;
    auto name = httptext::lower(host);
    for (const auto& p : patterns) {
        auto pattern = httptext::lower(p);
        if (pattern.starts_with("*.")) {
            std::string_view domain = std::string_view(pattern).substr(2);
            if (name == domain) return true;
            if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
                return true;
        } else if (name == pattern) {
            return true;
        }
    }
    return false;
}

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
        // Kept origin connections belong to the loops: they go first.
        if (shared && shared->pool) shared->pool->clear();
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
        startClientConnection(std::move(socket), shared);
    }
}

// Closes kept origin connections that the origin closed or that were idle too long, so they
// hold no descriptor until the next request for their route.
asio::awaitable<void> sweepLoop(std::shared_ptr<OriginPool> pool, std::chrono::milliseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(useTuple);
        if (ec) co_return;
        pool->sweep();
    }
}

}  // namespace

struct LocalHTTPSProxy::Impl {
    Impl(ProcessState& s, ProxySettings p) : state(s), settings(std::move(p)), controlGuard(control.get_executor()) {
        controlThread = std::thread([this] { control.run(); });
    }
    ~Impl() { stopControl(); }
    ProcessState& state;
    ProxySettings settings;
    std::mutex mutex;
    std::unique_ptr<Generation> current;
    // The proxy's control loop: health checks run here, never on a caller's thread, and one
    // at a time (a request during a check asks for one more run after it).
    asio::io_context control{1};
    asio::executor_work_guard<asio::io_context::executor_type> controlGuard;
    std::thread controlThread;
    bool checkRunning = false;  // control thread only
    std::vector<std::function<void()>> waiting;  // completions of the next run
    std::vector<std::function<void()>> running;  // completions of the run in progress

    // Ends the health checks; before the proxy itself goes.
    void stopControl() {
        controlGuard.reset();
        control.stop();
        if (controlThread.joinable()) controlThread.join();
    }

    void stopLocked() {
        if (!current) return;
        current.reset();
        state.proxyPort.store(0);
    }
};

LocalHTTPSProxy::LocalHTTPSProxy(ProcessState& state, ProxySettings settings)
    : impl_(std::make_unique<Impl>(state, std::move(settings))) {}

LocalHTTPSProxy::~LocalHTTPSProxy() {
    impl_->stopControl();
    stop();
}

std::optional<Error> LocalHTTPSProxy::startProxyServer() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopLocked();
    auto generation = std::make_unique<Generation>();
    try {
        auto tls = std::make_shared<OriginTls>(impl_->settings.originCAFiles, impl_->settings.sessionResumption);
        auto connections = std::make_shared<ClientConnections>(impl_->settings.maxClientConnections);
        const auto& s = impl_->settings;
        std::shared_ptr<const Clock> clock = s.clock ? s.clock : SystemClock::shared();
        std::shared_ptr<OriginPool> pool;
        if (s.reuseOriginConnections)
            pool = std::make_shared<OriginPool>(
                OriginPool::Limits{s.pooledPerRoute, s.pooledTotal, s.originKeepAlive, s.pooledCeiling, s.spareKeepAlive},
                clock);
        auto verdicts = std::make_shared<PreflightVerdicts>(s.preflightVerdictTime, clock);
        generation->shared = std::make_shared<ServerShared>(
            ServerShared{impl_->state, impl_->settings, tls, connections, std::move(pool), std::move(verdicts)});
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
    if (auto& pool = generation->shared->pool; pool && impl_->settings.poolSweepInterval.count() > 0)
        asio::co_spawn(*generation->loops.front(), sweepLoop(pool, impl_->settings.poolSweepInterval), asio::detached);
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

std::size_t LocalHTTPSProxy::pooledOriginConnections() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current || !impl_->current->shared->pool) return 0;
    return impl_->current->shared->pool->size();
}

void LocalHTTPSProxy::networkPathChanged() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->current) return;
    impl_->current->shared->verdicts->clear();
    if (impl_->current->shared->pool) impl_->current->shared->pool->clear();
}

bool LocalHTTPSProxy::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current != nullptr;
}

namespace {

asio::awaitable<void> healthCheckLoop(LocalHTTPSProxy& proxy, LocalHTTPSProxy::Impl* impl);

// Asks the proxy's "/healthcheck" on `port`. True only when the connection was refused: a
// listener that accepts but no longer serves times out and is left alone.
asio::awaitable<bool> proxyRefused(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the time-out's handler, which may already be queued when the check ends.
    auto socket = std::make_shared<tcp::socket>(executor);
    asio::steady_timer deadline(executor);
    deadline.expires_after(timeout);
    deadline.async_wait([socket](error_code ec) {
        error_code ignored;
        if (!ec) socket->close(ignored);
    });
    auto [ec] = co_await socket->async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), useTuple);
    bool refused = ec == asio::error::connection_refused;
    if (!ec) {
        static const std::string request =
            "GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        auto [wec, n] = co_await asio::async_write(*socket, asio::buffer(request), useTuple);
        std::array<char, 256> answer;
        // The answer itself changes nothing; asking keeps the check honest about a listener
        // that accepts but never reads.
        while (!wec) {
            auto [rec, got] = co_await socket->async_read_some(asio::buffer(answer), useTuple);
            if (rec) break;
        }
    }
    deadline.cancel();
    error_code ignored;
    socket->close(ignored);
    co_return refused;
}

}  // namespace

void LocalHTTPSProxy::runHealthChecks(std::function<void()> done) {
    auto* impl = impl_.get();
    // The control loop is joined before the proxy goes away, so it may use both.
    asio::post(impl->control, [this, impl, done = std::move(done)]() mutable {
        if (done) impl->waiting.push_back(std::move(done));
        if (impl->checkRunning) return;
        impl->checkRunning = true;
        asio::co_spawn(impl->control, healthCheckLoop(*this, impl), asio::detached);
    });
}

namespace {
asio::awaitable<void> healthCheckLoop(LocalHTTPSProxy& proxy, LocalHTTPSProxy::Impl* implPtr) {
    auto* impl = implPtr;
    for (;;) {
        impl->running = std::move(impl->waiting);
        impl->waiting.clear();
        auto port = impl->state.proxyPort.load();
        bool refused = port == 0 || co_await proxyRefused(port, impl->settings.healthCheckTimeout);
        if (refused) {
            // A failed rebuild leaves the proxy down; the next check tries again.
            if (auto error = proxy.startProxyServer()) (void)error;
        }
        if (impl->settings.resolverHealthCheck) impl->settings.resolverHealthCheck();
        for (auto& done : impl->running) done();
        impl->running.clear();
        if (impl->waiting.empty()) break;
    }
    impl->checkRunning = false;
}

}  // namespace

}  // namespace quilvex

/*
 * Runs the local DoH-backed DNS server and the work built on it. create puts a DohForwarder on the
 * transport's home queue. startServer binds a LocalDnsServer and, after readyDelay, sets readiness
 * and releases the queries parked in readyCallbacks. queryDNS, the refresh loop and the health
 * check each reach that server through a LocalDnsExchange on the stored port. All changing state
 * sits in Impl under one mutex, and two generation counters let stop() and restarts turn readiness
 * timers and refresh answers already in flight into no-ops.
 */
#include "network/dns/LocalDNSProxy.h"

#include "network/dns/DnsErrors.h"
#include "network/dns/LocalDnsExchange.h"
#include "network/dns/LocalDnsServer.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace quilvex::dns {

using Outcome = LocalDnsExchange::Outcome;

// The fields from server down to refreshRunning are guarded by mutex; the ones above it are set in
// the constructor or in create and not changed afterwards.
struct LocalDNSProxy::Impl {
    ProcessState& state;
    std::shared_ptr<RandomSource> random;
    LocalDNSProxySettings settings;
    std::shared_ptr<Queue> global;
    std::shared_ptr<Queue> callbackQueue;
    std::shared_ptr<Queue> healthQueue;
    std::shared_ptr<DohTransport> transport;
    std::shared_ptr<DohForwarder> forwarder;

    mutable std::mutex mutex;
    std::shared_ptr<LocalDnsServer> server;
    std::optional<std::uint16_t> port;
    bool ready = false;
    // Queries that arrived before readiness: the readiness timer runs them with true, and stop()
    // drops them without running them.
    std::vector<std::function<void(bool)>> readyCallbacks;
    std::uint64_t serverGeneration = 0;  // a readiness timer of an older server does nothing
    std::shared_ptr<Cancellable> refreshTimer;
    std::uint64_t refreshGeneration = 0;  // a refresh answer of an older round does nothing
    // Set by startDNSRefresh; the re-arm timer starts a new round only while this is true.
    bool refreshRunning = false;

    std::atomic<bool> healthRunning{false};  // touched on healthQueue only

    Impl(Queues& queues, ProcessState& s, std::shared_ptr<RandomSource> r, LocalDNSProxySettings st)
        : state(s),
          random(std::move(r)),
          settings(std::move(st)),
          global(queues.global()),
          callbackQueue(queues.makeSerial("LocalDNSProxy.callbackQueue")),
          healthQueue(queues.makeSerial("LocalDNSProxy.healthQueue")) {}
};

std::shared_ptr<LocalDNSProxy> LocalDNSProxy::create(Queues& queues, ProcessState& state,
                                                     std::shared_ptr<RandomSource> random,
                                                     std::shared_ptr<ConnectivityWaiter> connectivity,
                                                     std::shared_ptr<DohTransport> transport,
                                                     LocalDNSProxySettings settings) {
    auto impl = std::make_unique<Impl>(queues, state, std::move(random), settings);
    impl->transport = transport;
    // The forwarding steps and their hard time-outs run on the transport's thread too.
    auto home = transport->homeQueue();
    impl->forwarder = DohForwarder::create(std::move(home), std::move(transport), std::move(connectivity),
                                           settings.forwarder);
    return std::shared_ptr<LocalDNSProxy>(new LocalDNSProxy(std::move(impl)));
}

LocalDNSProxy::LocalDNSProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalDNSProxy::~LocalDNSProxy() { stop(); }

bool LocalDNSProxy::startServer(std::uint16_t port, std::function<void(bool)> onReady) {
    auto& d = *impl_;
    auto server = std::make_shared<LocalDnsServer>(d.transport, d.forwarder);
    // The new server is bound before the lock is taken, so a port that cannot be bound leaves the
    // current server, port and readiness untouched.
    if (!server->bind(port)) return false;
    std::uint64_t generation;
    {
        std::lock_guard lock(d.mutex);
        if (d.server) d.server->close();
        d.server = server;
        d.port = port;
        d.ready = false;
        // The new generation makes the readiness timer of any replaced server return without
        // setting ready.
        generation = ++d.serverGeneration;
    }
    server->start();
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    // The timer holds the proxy only weakly. Waiting callbacks are swapped out under the lock and
    // run after it is released, so their calls into queryWhenReady, which takes mutex, do not run
    // with it held. They run here on callbackQueue before onReady is posted to the global queue.
    d.callbackQueue->asyncAfter(d.settings.readyDelay, [weak, generation, onReady = std::move(onReady)] {
        auto self = weak.lock();
        if (!self) return;
        auto& d = *self->impl_;
        std::vector<std::function<void(bool)>> waiting;
        {
            std::lock_guard lock(d.mutex);
            if (generation != d.serverGeneration) return;  // stopped or replaced meanwhile
            d.ready = true;
            waiting.swap(d.readyCallbacks);
        }
        for (auto& cb : waiting) cb(true);
        if (onReady) d.global->async([onReady] { onReady(true); });
    });
    return true;
}

// Closing first means that ten failed binds end with no server at all. Each try gets its own copy
// of onReady, but only the timer of the server that bound will call it.
bool LocalDNSProxy::startOnRandomPort(std::function<void(bool)> onReady) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->server) impl_->server->close();
        impl_->server.reset();
    }
    for (int i = 0; i < 10; ++i) {
        // 16384 divides 65536, so the draw is uniform over 49152-65535.
        std::uint16_t port = std::uint16_t(49152 + impl_->random->nextU16() % 16384);
        if (startServer(port, onReady)) return true;
    }
    return false;
}

bool LocalDNSProxy::startLocalDNS() {
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    // Only a ready outcome starts the refresh loop, and the weak reference keeps this callback
    // from holding the proxy alive.
    return startOnRandomPort([weak](bool ready) {
        if (!ready) return;
        if (auto self = weak.lock()) self->startDNSRefresh();
    });
}

void LocalDNSProxy::stop() {
    auto& d = *impl_;
    std::shared_ptr<Cancellable> timer;
    {
        std::lock_guard lock(d.mutex);
        if (d.server) d.server->close();
        d.server.reset();
        d.port.reset();
        d.ready = false;
        d.readyCallbacks.clear();
        // Both counters move, so a pending readiness timer and any refresh answer still in flight
        // return without effect.
        ++d.serverGeneration;
        ++d.refreshGeneration;
        timer = std::move(d.refreshTimer);
    }
    if (timer) timer->cancel();
    // The cache is cleared, so cachedIP holds no address of a server that is gone.
    d.state.cachedIP.store({});
    d.state.cachedTTL.store(0);
}

std::optional<std::uint16_t> LocalDNSProxy::serverPort() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

bool LocalDNSProxy::isReady() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ready;
}

void LocalDNSProxy::queryDNS(const std::string& domain, QueryCompletion completion) {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        // Before readiness the query is parked with its own copy of domain. It later runs on
        // callbackQueue, and stop() discards it without calling completion.
        if (!d.ready) {
            std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
            d.readyCallbacks.push_back([weak, domain, completion = std::move(completion)](bool ready) mutable {
                if (auto self = weak.lock()) self->queryWhenReady(ready, domain, std::move(completion));
            });
            return;
        }
    }
    // Called outside the lock because queryWhenReady takes mutex itself.
    queryWhenReady(true, domain, std::move(completion));
}

void LocalDNSProxy::queryWhenReady(bool ready, const std::string& domain, QueryCompletion completion) {
    auto& d = *impl_;
    std::optional<std::uint16_t> port;
    {
        std::lock_guard lock(d.mutex);
        port = d.port;
    }
    // fail moves completion into a task on the global queue, so each path below calls either fail
    // or run, never both.
    auto fail = [&](Error e) {
        d.global->async([completion = std::move(completion), e = std::move(e)] { completion(std::nullopt, std::nullopt, e); });
    };
    // A port that stop() cleared between readiness and this call also ends here with the
    // not-initialised error.
    if (!ready || !port) return fail(serverNotInitializedError());
    auto query = buildQuery(domain, d.random->nextU16());
    if (!query) return fail(invalidDomainError());
    // The exchange's outcome arrives on the global queue. A timeout maps to queryTimeoutError and
    // a failed exchange to its error. An empty datagram has neither data nor error, so all three
    // values come back absent.
    LocalDnsExchange::run(d.transport, *port, std::move(*query), d.settings.queryTimeout, d.global,
                          [completion = std::move(completion)](Outcome o) {
                        if (o.timedOut) return completion(std::nullopt, std::nullopt, queryTimeoutError());
                        if (!o.data) return completion(std::nullopt, std::nullopt, std::move(o.error));
                        // Only an answer that parseAResponse accepts yields address and TTL; any
                        // other data is a parse error.
                        if (auto rec = parseAResponse(*o.data)) return completion(rec->address, rec->ttl, std::nullopt);
                        completion(std::nullopt, std::nullopt, parseError());
                    });
}

void LocalDNSProxy::startDNSRefresh() {
    auto& d = *impl_;
    std::shared_ptr<Cancellable> old;
    std::uint64_t generation;
    {
        std::lock_guard lock(d.mutex);
        d.refreshRunning = true;
        old = std::move(d.refreshTimer);
        // The new generation makes a previous round's answer that is still in flight return before
        // it arms a timer.
        generation = ++d.refreshGeneration;
    }
    // Cancelling the previous round's re-arm timer keeps the old loop from running alongside this
    // one.
    if (old) old->cancel();
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    queryDNS(d.settings.probeDomain, [weak, generation](std::optional<std::string> address,
                                                         std::optional<std::uint32_t> ttl, std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        auto& d = *self->impl_;
        {
            std::lock_guard lock(d.mutex);
            // A round that stop() or a newer round overtook must not arm a second loop.
            if (!d.refreshRunning || generation != d.refreshGeneration) return;
        }
        std::chrono::milliseconds interval;
        if (!error && address && ttl) {
            d.state.cachedIP.store(*address);
            d.state.cachedTTL.store(*ttl);
            // This is 0.9 x TTL in milliseconds, computed in 64 bits so a large 32-bit TTL cannot
            // overflow. TTL 300 gives 270000 ms; TTL 20 gives 18000 ms, which the floor below
            // raises to 30 s.
            interval = std::chrono::milliseconds(std::uint64_t(*ttl) * 900);
        } else {
            // A failed or incomplete answer clears the cache, so cachedIP holds no stale address
            // while the loop waits refreshAfterFailure.
            d.state.cachedIP.store({});
            d.state.cachedTTL.store(0);
            interval = d.settings.refreshAfterFailure;
        }
        interval = std::max<std::chrono::milliseconds>(d.settings.refreshFloor, interval);
        // When it fires, the timer starts a whole new round (new generation, new query), but only
        // while refreshRunning is still set.
        auto timer = d.global->asyncAfter(interval, [weak] {
            auto self = weak.lock();
            if (!self) return;
            bool running;
            {
                std::lock_guard lock(self->impl_->mutex);
                running = self->impl_->refreshRunning;
            }
            if (running) self->startDNSRefresh();
        });
        std::shared_ptr<Cancellable> replaced;
        {
            std::lock_guard lock(d.mutex);
            // The generation is checked again because stop() or another round may have run while
            // the timer was being created; in that case this timer is cancelled instead of stored.
            if (generation != d.refreshGeneration) {
                replaced = std::move(timer);  // overtaken while arming
            } else {
                replaced = std::exchange(d.refreshTimer, std::move(timer));
            }
        }
        if (replaced) replaced->cancel();
    });
}

void LocalDNSProxy::performHealthCheck(std::chrono::milliseconds timeout, std::function<void(bool)> completion) {
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    // This task and the exchange result both run on healthQueue, so healthRunning is only read and
    // written on that one serial queue.
    impl_->healthQueue->async([weak, timeout, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        auto& d = *self->impl_;
        if (d.healthRunning) return;  // dropped: its completion never runs
        d.healthRunning = true;
        std::optional<std::uint16_t> port;
        bool ready;
        {
            std::lock_guard lock(d.mutex);
            port = d.port;
            ready = d.ready;
        }
        // Without a ready server the check fails at once and frees the slot for the next check.
        if (!ready || !port) {
            d.healthRunning = false;
            return completion(false);
        }
        // The flag is cleared before completion runs, so the completion may start another check.
        LocalDnsExchange::run(d.transport, *port, healthQuery(), timeout, d.healthQueue,
                              [weak, completion = std::move(completion)](Outcome o) {
                            if (auto self = weak.lock()) self->impl_->healthRunning = false;
                            // A pass needs at least the 12-byte DNS header, and the big-endian id
                            // in its first two bytes must equal kHealthQueryId. A timeout or an
                            // error leaves data absent, so the check fails.
                            bool ok = o.data && o.data->size() >= 12 &&
                                      (((*o.data)[0] << 8) | (*o.data)[1]) == kHealthQueryId;
                            completion(ok);
                        });
    });
}

void LocalDNSProxy::handleHealthCheckResult(bool healthy) {
    if (healthy) return;
    // stop() clears the cache and the refresh timer; startLocalDNS then binds a new random port
    // and restarts the refresh loop once that server is ready.
    stop();
    startLocalDNS();
}

std::function<void(bool)> LocalDNSProxy::healthCheckHandler() {
    std::weak_ptr<LocalDNSProxy> weak = weak_from_this();
    return [weak](bool healthy) {
        if (auto self = weak.lock()) self->handleHealthCheckResult(healthy);
    };
}

}  // namespace quilvex::dns

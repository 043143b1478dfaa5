#include "diagnostics/NetworkStatus.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace quilvex {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One caller waiting for connectivity. Its completion runs at most once: whichever of the
// release and the time-out comes first answers, the other finds `didResume` set.
// Touched only on the "NetworkMonitor" queue.
struct Waiter {
    bool didResume = false;
    std::shared_ptr<Queue> queue;
    NetworkStatus::WaitCompletion completion;
    std::shared_ptr<Cancellable> timeout;

    void resumeOnce(bool value) {
        if (didResume) return;
        didResume = true;
        if (timeout) timeout->cancel();
        queue->async([c = std::move(completion), value] { c(value); });
    }
};

}  // namespace

// The thread that runs the probes' sockets. Created at the first probe; its io_context owns
// every socket through the handlers of the socket's pending operations, so stopping it and
// destroying it frees them all.
struct NetworkStatus::ProbeIo {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    std::thread thread{[this] { ctx.run(); }};

    ~ProbeIo() {
        ctx.stop();
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
};

struct NetworkStatus::State : std::enable_shared_from_this<NetworkStatus::State> {
    std::shared_ptr<Queues> queues;
    std::shared_ptr<Queue> monitorQueue;

    mutable std::mutex mutex;  // guards everything below
    std::optional<PathStatus> status;
    std::list<std::shared_ptr<Waiter>> waiters;  // in registration order
    bool closed = false;
    std::shared_ptr<ProbeIo> probeIo;
    std::vector<PathChangeHandler> pathObservers;

    // On the monitor queue.
    void onPath(PathStatus s) {
        std::list<std::shared_ptr<Waiter>> released;
        std::vector<PathChangeHandler> observers;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            // The first reading is the starting point, not a change.
            if (status && *status != s) observers = pathObservers;
            status = s;
            if (s == PathStatus::Satisfied) released.swap(waiters);
        }
        for (auto& w : released) w->resumeOnce(true);
        for (auto& o : observers) o(s);
    }

    // On the monitor queue. The status is checked here, in line with the path updates, so a
    // path that became satisfied after the caller looked is not missed.
    void addWaiter(const std::shared_ptr<Waiter>& w, std::optional<Duration> timeout) {
        bool connected;
        {
            std::lock_guard lock(mutex);
            connected = !closed;
            if (!closed && status != PathStatus::Satisfied) {
                waiters.push_back(w);
                if (timeout) {
                    std::weak_ptr<State> weak = shared_from_this();
                    w->timeout = monitorQueue->asyncAfter(std::max(*timeout, Duration::zero()), [weak, w] {
                        if (auto self = weak.lock()) self->timeOut(w);
                        else w->resumeOnce(false);
                    });
                }
                return;
            }
        }
        w->resumeOnce(connected);
    }

    // On the monitor queue. The entry leaves the list so a long offline spell with many short
    // waits does not grow it.
    void timeOut(const std::shared_ptr<Waiter>& w) {
        {
            std::lock_guard lock(mutex);
            waiters.remove(w);
        }
        w->resumeOnce(false);
    }

    std::shared_ptr<ProbeIo> io() {
        std::lock_guard lock(mutex);
        if (closed) return nullptr;  // stopped: no thread is started again
        if (!probeIo) probeIo = std::make_shared<ProbeIo>();
        return probeIo;
    }
};

namespace {

// The socket side of one probe, on its own strand of the probe thread. Held only by the
// handlers of its pending operations; reports back to the probe's serial queue.
struct ProbeConnection : std::enable_shared_from_this<ProbeConnection> {
    using Report = std::function<void(bool)>;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::resolver resolver;
    tcp::socket socket;
    bool closed = false;

    explicit ProbeConnection(asio::io_context& ctx)
        : strand(asio::make_strand(ctx)), resolver(strand), socket(strand) {}

    void start(std::string host, std::uint16_t port, Report report) {
        asio::post(strand, [self = shared_from_this(), host = std::move(host), port, report = std::move(report)] {
            if (self->closed) return;
            // A literal address needs no look-up; it must not queue behind a slow name look-up
            // on the resolver's one thread either.
            boost::system::error_code literal;
            auto address = asio::ip::make_address(host, literal);
            if (!literal) {
                self->socket.async_connect(tcp::endpoint(address, port), [self, report](const boost::system::error_code& ec) {
                    if (!self->closed) report(!ec);
                });
                return;
            }
            self->resolver.async_resolve(
                host, std::to_string(port), tcp::resolver::numeric_service,
                [self, report](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                    if (self->closed) return;
                    if (ec) return report(false);
                    asio::async_connect(self->socket, results,
                                        [self, report](const boost::system::error_code& ec, const tcp::endpoint&) {
                                            if (!self->closed) report(!ec);
                                        });
                });
        });
    }

    void close() {
        asio::post(strand, [self = shared_from_this()] {
            self->closed = true;
            self->resolver.cancel();
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
    }
};

// The probe's own state, touched only on its serial queue: the finished flag needs no lock.
struct ProbeAttempt {
    std::shared_ptr<NetworkStatus::ProbeIo> io;  // keeps the socket thread for the connection
    std::shared_ptr<Queue> queue;
    std::weak_ptr<ProbeConnection> connection;
    std::shared_ptr<Cancellable> timeout;
    NetworkStatus::ProbeCompletion completion;
    bool finished = false;

    void finish(bool result) {
        if (finished) return;
        finished = true;
        if (timeout) timeout->cancel();
        if (auto c = connection.lock()) c->close();
        auto done = std::move(completion);
        done(result);
    }
};

}  // namespace

NetworkStatus::NetworkStatus(std::shared_ptr<PathMonitor> monitor, std::shared_ptr<Queues> queues)
    : state_(std::make_shared<State>()), monitor_(std::move(monitor)) {
    state_->queues = std::move(queues);
    state_->monitorQueue = state_->queues->makeSerial("NetworkMonitor");
    // The state owns the monitor queue, so tasks on it hold the state weakly: a task that never
    // runs (its queues were torn down first) would otherwise keep both alive for good.
    std::weak_ptr<State> weak = state_;
    monitor_->start([weak](PathStatus s) {
        if (auto st = weak.lock()) st->monitorQueue->async([weak, s] {
            if (auto st = weak.lock()) st->onPath(s);
        });
    });
}

void NetworkStatus::observePathChanges(PathChangeHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->pathObservers.push_back(std::move(handler));
}

NetworkStatus::~NetworkStatus() { stop(); }

void NetworkStatus::stop() {
    monitor_->cancel();
    std::list<std::shared_ptr<Waiter>> pending;
    std::shared_ptr<ProbeIo> io;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        state_->closed = true;
        pending.swap(state_->waiters);
        io = std::move(state_->probeIo);
    }
    // Waiter flags live on the monitor queue; answer them there.
    state_->monitorQueue->async([pending = std::move(pending)] {
        for (auto& w : pending) w->resumeOnce(false);
    });
}

namespace {
std::atomic<NetworkStatus*> sharedInstance{nullptr};
}

NetworkStatus& NetworkStatus::shared() {
    // Lives for the whole process; its threads stop at stopShared().
    static NetworkStatus* instance = [] {
        auto* created = new NetworkStatus(std::make_shared<NetlinkPathMonitor>(),
                                          std::shared_ptr<Queues>(&AsioQueues::shared(), [](Queues*) {}));
        sharedInstance.store(created);
        return created;
    }();
    return *instance;
}

void NetworkStatus::stopShared() {
    if (auto* instance = sharedInstance.load()) instance->stop();
}

std::optional<PathStatus> NetworkStatus::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

void NetworkStatus::waitUntilConnected(std::optional<Duration> timeout, std::shared_ptr<Queue> queue,
                                       WaitCompletion completion) {
    auto w = std::make_shared<Waiter>();
    w->queue = std::move(queue);
    w->completion = std::move(completion);
    if (status() == PathStatus::Satisfied) {
        w->queue->async([c = std::move(w->completion)] { c(true); });
        return;
    }
    state_->monitorQueue->async([weak = std::weak_ptr<State>(state_), w, timeout] {
        if (auto st = weak.lock()) st->addWaiter(w, timeout);
        else w->resumeOnce(false);
    });
}

bool NetworkStatus::waitUntilConnectedBlocking(std::optional<Duration> timeout) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    waitUntilConnected(timeout, state_->queues->global(), [done](bool ok) { done->set_value(ok); });
    return result.get();
}

void NetworkStatus::tcpProbe(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs,
                             ProbeCompletion completion) {
    auto attempt = std::make_shared<ProbeAttempt>();
    attempt->io = state_->io();
    attempt->queue = state_->queues->makeSerial("tcp.probe." + host + ":" + std::to_string(port));
    attempt->completion = std::move(completion);
    attempt->queue->async([attempt, host, port, timeoutMs] {
        attempt->timeout =
            attempt->queue->asyncAfter(std::chrono::milliseconds(timeoutMs), [attempt] { attempt->finish(false); });
        if (host.empty() || !attempt->io) return attempt->finish(false);
        auto connection = std::make_shared<ProbeConnection>(attempt->io->ctx);
        attempt->connection = connection;
        // Results cross back to the probe's queue; once it has finished they are dropped there.
        std::weak_ptr<ProbeAttempt> weak = attempt;
        auto queue = attempt->queue;
        connection->start(host, port, [weak, queue](bool ready) {
            queue->async([weak, ready] {
                if (auto a = weak.lock()) a->finish(ready);
            });
        });
    });
}

bool NetworkStatus::tcpProbeBlocking(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    tcpProbe(host, port, timeoutMs, [done](bool ok) { done->set_value(ok); });
    return result.get();
}

}  // namespace quilvex

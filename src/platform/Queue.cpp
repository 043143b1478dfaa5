/*
 * Implements the queues on Boost.Asio. One ExecutorQueue template serves the main queue (an
 * io_context run by runMain), the global queue (a thread pool) and serial queues (strands on that
 * pool). Every item runs inside a CurrentQueueScope, which is how isCurrent answers. Once
 * runMainOnGLib is called, the main loop, signals and descriptor watches go to GLibMainLoop
 * instead. Cancel sets an atomic flag at once and posts the real asio cancel or close onto the
 * object's own executor.
 */
#include "platform/Queue.h"

#include "platform/GLibMainLoop.h"
#include "platform/QueueMarker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

namespace quilvex {
namespace asio = boost::asio;

namespace {

class TimerHandle final : public Cancellable {
public:
    explicit TimerHandle(std::shared_ptr<asio::steady_timer> t) : timer_(std::move(t)) {}
    void cancel() override {
        // Set first, so a wait that already completed and is queued still skips its task when it
        // runs.
        cancelled_ = true;
        // The timer is touched only on its own executor.
        asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
    }
    std::atomic<bool> cancelled_{false};

private:
    std::shared_ptr<asio::steady_timer> timer_;
};

template <class Executor>
class ExecutorQueue final : public Queue, public std::enable_shared_from_this<ExecutorQueue<Executor>> {
public:
    ExecutorQueue(std::string label, Executor ex) : label_(std::move(label)), ex_(std::move(ex)) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override {
        // self keeps the queue alive until the task has run, even if every other owner has
        // released it.
        asio::post(ex_, [this, self = this->shared_from_this(), task = std::move(task)] {
            CurrentQueueScope scope(this);
            task();
        });
    }
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override {
        auto timer = std::make_shared<asio::steady_timer>(ex_, delay);
        auto handle = std::make_shared<TimerHandle>(timer);
        // The lambda owns the timer, so the timer lives until the wait completes; a cancel before
        // expiry completes the wait with an error code.
        timer->async_wait([this, self = this->shared_from_this(), timer, handle,
                           task = std::move(task)](const boost::system::error_code& ec) {
            if (ec || handle->cancelled_) return;
            CurrentQueueScope scope(this);
            task();
        });
        return handle;
    }
    bool isCurrent() const override { return tlsCurrentQueue == this; }

private:
    std::string label_;
    Executor ex_;
};

}  // namespace

struct AsioQueues::Impl {
    asio::io_context mainContext;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> mainGuard{
        mainContext.get_executor()};
    asio::thread_pool pool;
    std::shared_ptr<Queue> mainQueue;
    std::shared_ptr<Queue> globalQueue;
    std::atomic<bool> stopped{false};
    std::optional<asio::signal_set> signals;
    // Set when the main queue runs on GLib's main context instead of mainContext.
    std::unique_ptr<GLibMainLoop> glib;

    explicit Impl(unsigned threads) : pool(threads) {
        mainQueue = std::make_shared<ExecutorQueue<asio::io_context::executor_type>>(
            "com.apple.main-thread", mainContext.get_executor());
        globalQueue = std::make_shared<ExecutorQueue<asio::thread_pool::executor_type>>(
            "global", pool.get_executor());
    }
};

// Zero picks one thread per core with a floor of 2: eight cores give 8, while one core or an
// unknown count (0) gives 2.
AsioQueues::AsioQueues(unsigned poolThreads)
    : impl_(std::make_unique<Impl>(poolThreads ? poolThreads
                                               : std::max(2u, std::thread::hardware_concurrency()))) {}

AsioQueues::~AsioQueues() { shutdown(); }

std::shared_ptr<Queue> AsioQueues::main() { return impl_->mainQueue; }

void AsioQueues::runMainOnGLib() {
    if (impl_->glib) return;
    impl_->glib = std::make_unique<GLibMainLoop>();
    // main() returns whatever is stored here, so a caller that took main() earlier keeps the asio
    // queue, which runMain then no longer runs.
    impl_->mainQueue = impl_->glib->queue();
}
std::shared_ptr<Queue> AsioQueues::global() { return impl_->globalQueue; }

std::shared_ptr<Queue> AsioQueues::makeSerial(std::string label) {
    using Strand = asio::strand<asio::thread_pool::executor_type>;
    return std::make_shared<ExecutorQueue<Strand>>(std::move(label),
                                                   asio::make_strand(impl_->pool.get_executor()));
}

bool AsioQueues::mainRunsOnGLib() const { return impl_->glib != nullptr; }

void AsioQueues::runMain() {
    // Checked so that a stopMain that came first makes runMain return at once, on either loop.
    if (impl_->stopped) return;
    if (impl_->glib) return impl_->glib->run();
    impl_->mainContext.run();
}

void AsioQueues::stopMain() {
    impl_->stopped = true;
    if (impl_->glib) impl_->glib->stop();
    // Dropping the guard lets run() end; stop() makes it return after the current handler, leaving
    // queued items unrun.
    impl_->mainGuard.reset();
    impl_->mainContext.stop();
}

void AsioQueues::shutdown() {
    impl_->pool.stop();
    impl_->pool.join();
}

void AsioQueues::handleSignalsOnMain(const std::vector<int>& signals, std::function<void(int)> handler) {
    if (impl_->glib) return impl_->glib->handleSignals(signals, std::move(handler));
    impl_->signals.emplace(impl_->mainContext);
    for (int sig : signals) impl_->signals->add(sig);
    struct Waiter {
        asio::signal_set* set;
        std::shared_ptr<std::function<void(int)>> handler;
        void operator()(const boost::system::error_code& ec, int sig) const {
            if (ec) return;  // the loop is going away
            CurrentQueueScope scope(queue);
            (*handler)(sig);
            // async_wait delivers one signal, so the waiter re-arms itself after each; its copies
            // share the handler through the shared_ptr.
            set->async_wait(*this);
        }
        const void* queue;
    };
    impl_->signals->async_wait(Waiter{&*impl_->signals,
                                      std::make_shared<std::function<void(int)>>(std::move(handler)),
                                      impl_->mainQueue.get()});
}

namespace {

// A descriptor watched on the main loop. The stream descriptor works on a duplicate, so the
// caller's descriptor is never closed here.
class ReadableWatch final : public Cancellable, public std::enable_shared_from_this<ReadableWatch> {
public:
    ReadableWatch(asio::io_context& io, int fd, std::function<void()> handler, const void* queue)
        : stream_(io), handler_(std::move(handler)), queue_(queue) {
        // Works on a duplicate, so closing the stream closes only the copy; if dup fails the
        // stream stays closed and arm never waits.
        int copy = ::dup(fd);
        if (copy >= 0) stream_.assign(copy);
    }
    void arm() {
        if (!stream_.is_open()) return;
        std::weak_ptr<ReadableWatch> weak = weak_from_this();
        // Only a weak reference is held, so once nothing else owns the watch, the next wake-up
        // ends the loop.
        stream_.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->cancelled_) return;
            {
                CurrentQueueScope scope(self->queue_);
                self->handler_();
            }
            // The handler may have cancelled the watch; re-arming only when it did not keeps
            // cancel final.
            if (!self->cancelled_) self->arm();
        });
    }
    void cancel() override {
        cancelled_ = true;
        // The close runs on the main loop, where the wait lives; closing aborts the pending wait,
        // and self keeps the watch alive until then.
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->stream_.close(ignored);
        });
    }

private:
    asio::posix::stream_descriptor stream_;
    std::function<void()> handler_;
    const void* queue_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

std::shared_ptr<Cancellable> AsioQueues::watchReadableOnMain(int fd, std::function<void()> handler) {
    if (impl_->glib) return impl_->glib->watchReadable(fd, std::move(handler));
    auto watch = std::make_shared<ReadableWatch>(impl_->mainContext, fd, std::move(handler), impl_->mainQueue.get());
    watch->arm();
    return watch;
}

AsioQueues& AsioQueues::shared() {
    // Built on first use with the default pool size; its destructor stops and joins the pool at
    // exit.
    static AsioQueues queues;
    return queues;
}

}  // namespace quilvex

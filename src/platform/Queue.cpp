#include "platform/Queue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace quilvex {
namespace asio = boost::asio;

namespace {

// Marks the queue whose work is running on this thread.
thread_local const void* tlsCurrentQueue = nullptr;

struct CurrentQueueScope {
    const void* saved;
    explicit CurrentQueueScope(const void* q) : saved(tlsCurrentQueue) { tlsCurrentQueue = q; }
    ~CurrentQueueScope() { tlsCurrentQueue = saved; }
};

class TimerHandle final : public Cancellable {
public:
    // Weak: only the pending wait owns the timer, so a handle kept after the executor's context
    // is gone never outlives it with a timer of that context.
    explicit TimerHandle(std::weak_ptr<asio::steady_timer> t) : timer_(std::move(t)) {}
    void cancel() override {
        cancelled_ = true;
        // The timer is touched only on its own executor.
        if (auto t = timer_.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    }
    std::atomic<bool> cancelled_{false};

private:
    std::weak_ptr<asio::steady_timer> timer_;
};

// A queue over an Asio executor. With a `liveness` token (the executor's context, held
// weakly), work posted after the context went away is dropped instead of reaching it.
template <class Executor>
class ExecutorQueue final : public Queue, public std::enable_shared_from_this<ExecutorQueue<Executor>> {
public:
    ExecutorQueue(std::string label, Executor ex, std::optional<std::weak_ptr<void>> liveness = std::nullopt)
        : label_(std::move(label)), ex_(std::move(ex)), liveness_(std::move(liveness)) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override {
        auto keep = alive();
        if (!keep) return;
        asio::post(ex_, [this, self = this->shared_from_this(), task = std::move(task)] {
            CurrentQueueScope scope(this);
            task();
        });
    }
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override {
        auto keep = alive();
        if (!keep) {
            auto handle = std::make_shared<TimerHandle>(std::weak_ptr<asio::steady_timer>());
            handle->cancelled_ = true;
            return handle;
        }
        auto timer = std::make_shared<asio::steady_timer>(ex_, delay);
        auto handle = std::make_shared<TimerHandle>(timer);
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
    // Non-null while the executor may be used (always, without a liveness token).
    std::shared_ptr<const void> alive() const {
        if (!liveness_) return std::shared_ptr<const void>(this, [](const void*) {});
        return liveness_->lock();
    }
    std::string label_;
    Executor ex_;
    std::optional<std::weak_ptr<void>> liveness_;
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

    explicit Impl(unsigned threads) : pool(threads) {
        mainQueue = std::make_shared<ExecutorQueue<asio::io_context::executor_type>>(
            "com.apple.main-thread", mainContext.get_executor());
        globalQueue = std::make_shared<ExecutorQueue<asio::thread_pool::executor_type>>(
            "global", pool.get_executor());
    }
};

AsioQueues::AsioQueues(unsigned poolThreads)
    : impl_(std::make_unique<Impl>(poolThreads ? poolThreads
                                               : std::max(2u, std::thread::hardware_concurrency()))) {}

AsioQueues::~AsioQueues() { shutdown(); }

std::shared_ptr<Queue> AsioQueues::main() { return impl_->mainQueue; }
std::shared_ptr<Queue> AsioQueues::global() { return impl_->globalQueue; }

std::shared_ptr<Queue> AsioQueues::makeSerial(std::string label) {
    using Strand = asio::strand<asio::thread_pool::executor_type>;
    return std::make_shared<ExecutorQueue<Strand>>(std::move(label),
                                                   asio::make_strand(impl_->pool.get_executor()));
}

void AsioQueues::runMain() {
    if (impl_->stopped) return;
    impl_->mainContext.run();
}

void AsioQueues::stopMain() {
    impl_->stopped = true;
    impl_->mainGuard.reset();
    impl_->mainContext.stop();
}

void AsioQueues::shutdown() {
    impl_->pool.stop();
    impl_->pool.join();
}

std::shared_ptr<Queue> makeIoContextQueue(std::string label, std::weak_ptr<asio::io_context> io) {
    auto context = io.lock();
    if (!context) return nullptr;
    return std::make_shared<ExecutorQueue<asio::io_context::executor_type>>(
        std::move(label), context->get_executor(), std::weak_ptr<void>(std::shared_ptr<void>(context)));
}

AsioQueues& AsioQueues::shared() {
    static AsioQueues queues;
    return queues;
}

}  // namespace quilvex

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
    explicit TimerHandle(std::shared_ptr<asio::steady_timer> t) : timer_(std::move(t)) {}
    void cancel() override {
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
        asio::post(ex_, [this, self = this->shared_from_this(), task = std::move(task)] {
            CurrentQueueScope scope(this);
            task();
        });
    }
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override {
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

AsioQueues& AsioQueues::shared() {
    static AsioQueues queues;
    return queues;
}

}  // namespace quilvex

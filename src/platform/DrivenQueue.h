#pragma once
// A serial queue run by somebody else's loop: a thread of its own that waits in its own poll
// (libcurl's, for one) and lends itself out as a Queue. Tasks and timers are kept here under a
// mutex; the driving thread calls runDue() between its waits and sleeps at most
// millisecondsUntilNext(). Posting from another thread calls the wake hook so the wait ends early.
#include "platform/Clock.h"
#include "platform/Queue.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilvex {

class DrivenQueue final : public Queue, public std::enable_shared_from_this<DrivenQueue> {
public:
    // `wake` is called, outside the queue's lock, when work is posted from a thread other than
    // the driving one; it must be safe to call after the loop has ended. Timers go by `clock`.
    DrivenQueue(std::string label, std::function<void()> wake, std::shared_ptr<Clock> clock = SystemClock::shared());
    ~DrivenQueue() override;

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override;
    // True on the driving thread, also outside runDue() (the loop's own callbacks count).
    bool isCurrent() const override { return driver_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // The driving loop's side.
    // Call on the driving thread before it runs anything.
    void bindToCurrentThread() { driver_.store(std::this_thread::get_id()); }
    // Runs the tasks posted so far and the timers that are due, in that order. False, running
    // nothing, once stop() was called.
    bool runDue();
    // 0 when tasks are waiting, else the time until the next timer, at most `capMs`.
    [[nodiscard]] int millisecondsUntilNext(int capMs) const;
    // Refuses further work; runDue() returns false from now on. Any thread.
    void stop();
    // For after the loop has ended: drops what is still queued (the tasks' captures are
    // destroyed on the calling thread, outside the lock) and lets go of the driving thread,
    // whose id may be reused.
    void retire();

    class Timer;
    using TimerMap = std::multimap<Clock::Monotonic::time_point, std::shared_ptr<Timer>>;

private:
    friend class Timer;
    std::string label_;
    std::function<void()> wake_;
    std::shared_ptr<Clock> clock_;
    std::atomic<std::thread::id> driver_{};
    mutable std::mutex mutex_;
    std::vector<Task> tasks_;
    TimerMap timers_;
    bool stopping_ = false;
};

}  // namespace quilvex

/*
 * Keeps posted tasks in a vector and timers in a multimap ordered by due time, all under one
 * mutex. The driving thread drains both in runDue and sizes its waits with millisecondsUntilNext.
 * Each timer holds a weak reference to the queue and its own map iterator, so cancel erases it
 * directly. The `scheduled` flag tells whether that iterator still points into the map.
 */
#include "platform/DrivenQueue.h"

#include <algorithm>

namespace quilvex {

// A timer of the queue. Cancelling takes it out of the map, so hard time-outs that almost
// never fire do not pile up under load.
class DrivenQueue::Timer final : public Cancellable {
public:
    Timer(std::weak_ptr<DrivenQueue> queue, Queue::Task task) : task(std::move(task)), queue_(std::move(queue)) {}
    void cancel() override {
        auto queue = queue_.lock();
        if (!queue) return;
        Queue::Task dropped;  // its captures go after the lock is released
        {
            std::lock_guard lock(queue->mutex_);
            // A timer that has already fired, been cancelled or been dropped by retire has
            // `scheduled` false, and its iterator is then stale, so it must not be erased.
            if (!scheduled) return;
            scheduled = false;
            queue->timers_.erase(where);
            dropped = std::move(task);
        }
    }

    Queue::Task task;
    // Under the queue's mutex.
    bool scheduled = false;
    TimerMap::iterator where;

private:
    std::weak_ptr<DrivenQueue> queue_;
};

DrivenQueue::DrivenQueue(std::string label, std::function<void()> wake, std::shared_ptr<Clock> clock)
    : label_(std::move(label)), wake_(std::move(wake)), clock_(std::move(clock)) {}

DrivenQueue::~DrivenQueue() = default;

void DrivenQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    // Work handed over from the driving thread itself is picked up before its next wait.
    if (!isCurrent() && wake_) wake_();
}

std::shared_ptr<Cancellable> DrivenQueue::asyncAfter(Duration delay, Task task) {
    auto timer = std::make_shared<Timer>(weak_from_this(), std::move(task));
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return timer;
        timer->where = timers_.emplace(clock_->now() + delay, timer);
        timer->scheduled = true;
    }
    if (!isCurrent() && wake_) wake_();
    return timer;
}

bool DrivenQueue::runDue() {
    std::vector<Task> due;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        // Tasks run after the lock is released, so a task may post again without deadlocking; such
        // a task waits for the next runDue.
        due.swap(tasks_);
        auto now = clock_->now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto& timer = *timers_.begin()->second;
            timer.scheduled = false;
            due.push_back(std::move(timer.task));
            timers_.erase(timers_.begin());
        }
    }
    for (auto& task : due)
        if (task) task();
    return true;
}

int DrivenQueue::millisecondsUntilNext(int capMs) const {
    std::lock_guard lock(mutex_);
    if (!tasks_.empty()) return 0;
    if (timers_.empty()) return capMs;
    // Rounding up keeps the wait from ending just before the timer is due: 1.2 ms left gives 2. An
    // overdue timer clamps to 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - clock_->now());
    return int(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, capMs));
}

void DrivenQueue::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
}

void DrivenQueue::retire() {
    driver_.store(std::thread::id{});
    std::vector<Task> pending;
    TimerMap pendingTimers;
    {
        std::lock_guard lock(mutex_);
        pending.swap(tasks_);
        pendingTimers.swap(timers_);
        // Clearing `scheduled` turns a later cancel on these timers into a no-op, since their map
        // is gone.
        for (auto& [due, timer] : pendingTimers) timer->scheduled = false;
    }
}

}  // namespace quilvex

/*
 * Every queue made here shares one State: a FIFO of ready tasks, each tagged with its queue, and a
 * multimap of timers keyed by their due time on the shared ManualClock. async appends to the FIFO,
 * and asyncAfter files a timer with a cancel flag. runOne first moves due timers into the FIFO,
 * then runs the front task outside the lock with State::current set to that task's queue, so
 * isCurrent() answers for it. advance moves the clock from timer to timer, so each timer runs at
 * its own due time.
 */
#include "fakes/ManualQueues.h"

#include <thread>

#include <atomic>

namespace quilvex::testing {

struct ManualQueues::State {
    struct Timer {
        // Shared with the Handle returned to the caller; cancel() sets it.
        std::shared_ptr<std::atomic<bool>> cancelled;
        const Queue* queue;
        Queue::Task task;
    };
    std::mutex mutex;
    std::deque<std::pair<const Queue*, Queue::Task>> ready;
    // The multimap keeps timers with equal due times in insertion order, so they become ready in
    // the order posted.
    std::multimap<Clock::Monotonic::time_point, Timer> timers;
    // The queue whose task runOne is running; null between tasks.
    const Queue* current = nullptr;
};

namespace {

class Handle final : public Cancellable {
public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> f) : flag_(std::move(f)) {}
    // Only the flag is set; the timer stays in the map until it is due and is then dropped.
    void cancel() override { *flag_ = true; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

class ManualQueue final : public Queue {
public:
    ManualQueue(std::string label, std::shared_ptr<ManualQueues::State> s, std::shared_ptr<ManualClock> c)
        : label_(std::move(label)), state_(std::move(s)), clock_(std::move(c)) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override {
        std::lock_guard lock(state_->mutex);
        state_->ready.emplace_back(this, std::move(task));
    }
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(state_->mutex);
        // Due at the clock's now plus delay: at now 10 s with delay 5 s it becomes ready once the
        // clock reaches 15 s.
        state_->timers.emplace(clock_->now() + delay, ManualQueues::State::Timer{flag, this, std::move(task)});
        return std::make_shared<Handle>(flag);
    }
    bool isCurrent() const override { return state_->current == this; }

private:
    std::string label_;
    std::shared_ptr<ManualQueues::State> state_;
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace

ManualQueues::ManualQueues(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {
    main_ = std::make_shared<ManualQueue>("com.apple.main-thread", state_, clock_);
    global_ = std::make_shared<ManualQueue>("global", state_, clock_);
}

ManualQueues::~ManualQueues() {
    // Tasks that never ran go with the queues, as with a real queue torn down; a task holding one
    // of these queues would otherwise keep the shared list, and itself, alive. They are destroyed
    // outside the lock: a destructor may post again.
    for (;;) {
        std::deque<std::pair<const Queue*, Queue::Task>> ready;
        std::multimap<Clock::Monotonic::time_point, State::Timer> timers;
        {
            std::lock_guard lock(state_->mutex);
            // The loop stops only when a pass finds both lists empty; the tasks swapped out are
            // destroyed at the end of each pass.
            if (state_->ready.empty() && state_->timers.empty()) return;
            ready.swap(state_->ready);
            timers.swap(state_->timers);
        }
    }
}

std::shared_ptr<Queue> ManualQueues::makeSerial(std::string label) {
    return std::make_shared<ManualQueue>(std::move(label), state_, clock_);
}

std::size_t ManualQueues::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

bool ManualQueues::runOne() {
    std::pair<const Queue*, Queue::Task> item;
    {
        std::lock_guard lock(state_->mutex);
        // Timers that are due become ready in due order.
        auto now = clock_->now();
        while (!state_->timers.empty() && state_->timers.begin()->first <= now) {
            auto t = std::move(state_->timers.begin()->second);
            state_->timers.erase(state_->timers.begin());
            if (!*t.cancelled) {
                // The flag is checked again when the task runs, so a cancel() after the timer
                // became ready still skips it.
                state_->ready.emplace_back(t.queue, [c = t.cancelled, task = std::move(t.task)] {
                    if (!*c) task();
                });
            }
        }
        if (state_->ready.empty()) return false;
        item = std::move(state_->ready.front());
        state_->ready.pop_front();
    }
    // Saved and restored so that a runOne nested inside a task leaves current as the outer task
    // had it.
    auto saved = state_->current;
    state_->current = item.first;
    item.second();
    state_->current = saved;
    return true;
}

void ManualQueues::advance(std::chrono::steady_clock::duration d) {
    // end is fixed first, so timers that tasks post during the step also run if they fall due by
    // end.
    auto end = clock_->now() + d;
    runUntilIdle();
    for (;;) {
        Clock::Monotonic::time_point next;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->timers.empty() || state_->timers.begin()->first > end) break;
            next = state_->timers.begin()->first;
        }
        // The clock jumps to each timer's due time and never goes back: advance(90 s) with timers
        // at +30 s and +60 s runs them at 30 s and 60 s, then sets the clock to 90 s.
        if (next > clock_->now()) clock_->advance(next - clock_->now());
        runUntilIdle();
    }
    // The last step brings the clock to end even when no timer was due.
    if (end > clock_->now()) clock_->advance(end - clock_->now());
    runUntilIdle();
}

std::size_t ManualQueues::pendingTimers() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    // Cancelled timers still waiting in the map are not counted.
    for (auto& [t, timer] : state_->timers) n += !*timer.cancelled;
    return n;
}

bool ManualQueues::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        // The limit is measured on the real steady clock, not the manual one; the 2 ms sleep gives
        // other threads time to post.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace quilvex::testing

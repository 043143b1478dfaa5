#pragma once
// Queues driven by the test: nothing runs until the test calls runUntilIdle() or advance().
// Every queue (main, global, serial) shares one ordered task list and one ManualClock, so
// "90 s later" is one advance() call. Single-threaded by design.
#include "fakes/ManualClock.h"
#include "platform/Queue.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quilvex::testing {

class ManualQueues final : public Queues {
public:
    explicit ManualQueues(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
    ~ManualQueues() override;
    std::shared_ptr<Queue> main() override { return main_; }
    std::shared_ptr<Queue> global() override { return global_; }
    std::shared_ptr<Queue> makeSerial(std::string label) override;

    const std::shared_ptr<ManualClock>& clock() const { return clock_; }
    // Runs every task that is due now, including tasks they post. Returns how many ran.
    std::size_t runUntilIdle();
    // Runs the next task that is due now; false when there is none.
    bool runOne();
    // Moves the clock forward in steps to each timer due within `d`, running what is due.
    void advance(std::chrono::steady_clock::duration d);
    std::size_t pendingTimers() const;
    // Runs what is due until `done` holds or `limit` of real time passed: for tests that wait on
    // real sockets and threads whose answers arrive as tasks, not on simulated time.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<State> state_;
    std::shared_ptr<Queue> main_, global_;
};

}  // namespace quilvex::testing

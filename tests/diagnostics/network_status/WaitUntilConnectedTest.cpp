/*
 * Drives NetworkStatus::waitUntilConnected with a ScriptedPathMonitor whose updates are sent by
 * hand and ManualQueues whose clock moves only on advance, so time-outs are checked to the
 * millisecond. path() sends a status and runs the queues until idle. wait() registers a waiter
 * that records each answer, the simulated time since the fixture began, and checks that the answer
 * ran on the queue it asked for. The last test uses real AsioQueues for the blocking form.
 */
#include "diagnostics/NetworkStatus.h"

#include "fakes/ManualQueues.h"
#include "fakes/ScriptedPathMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using testing::ManualQueues;
using testing::ScriptedPathMonitor;

// Every answer a waiter got, with the simulated time it came at.
struct Answers {
    std::vector<bool> values;
    // This runs parallel to values: at[i] is the time values[i] came.
    std::vector<std::chrono::steady_clock::duration> at;
};

class WaitUntilConnectedTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualQueues> queues = std::make_shared<ManualQueues>();
    std::shared_ptr<ScriptedPathMonitor> monitor = std::make_shared<ScriptedPathMonitor>();
    // Declared after queues and monitor, because members are built in order and it needs both.
    std::optional<NetworkStatus> network{std::in_place, monitor, queues};
    // This is taken once at construction; since the clock only moves on advance, it is the zero
    // for every recorded time.
    std::chrono::steady_clock::time_point start = queues->clock()->now();

    std::shared_ptr<Answers> wait(std::optional<NetworkStatus::Duration> timeout,
                                  std::shared_ptr<Queue> on = nullptr) {
        auto answers = std::make_shared<Answers>();
        if (!on) on = queues->main();
        // The callback holds answers through a shared_ptr, so it still has a valid place to write
        // when it runs after wait() has returned.
        network->waitUntilConnected(timeout, on, [answers, on, this](bool ok) {
            EXPECT_TRUE(on->isCurrent()) << "answered on another queue";
            answers->values.push_back(ok);
            answers->at.push_back(queues->clock()->now() - start);
        });
        return answers;
    }

    void path(PathStatus s) {
        monitor->send(s);
        queues->runUntilIdle();
    }
};

TEST_F(WaitUntilConnectedTest, MonitorIsStartedAndStatusFollowsTheLatestUpdate) {
    EXPECT_TRUE(monitor->started());
    EXPECT_EQ(network->status(), std::nullopt);
    path(PathStatus::Unsatisfied);
    EXPECT_EQ(network->status(), PathStatus::Unsatisfied);
    path(PathStatus::Satisfied);
    EXPECT_EQ(network->status(), PathStatus::Satisfied);
    path(PathStatus::RequiresConnection);
    EXPECT_EQ(network->status(), PathStatus::RequiresConnection);
}

TEST_F(WaitUntilConnectedTest, ObserversHearEachChangeButNotTheFirstReadingOrARepeat) {
    std::vector<PathStatus> heard;
    network->observePathChanges([&](PathStatus s) { heard.push_back(s); });
    // The first Satisfied is the first reading and the second is a repeat, so only the later
    // Unsatisfied and Satisfied are heard.
    for (auto s : {PathStatus::Satisfied, PathStatus::Satisfied, PathStatus::Unsatisfied, PathStatus::Satisfied})
        path(s);
    EXPECT_EQ(heard, (std::vector<PathStatus>{PathStatus::Unsatisfied, PathStatus::Satisfied}));
}

TEST_F(WaitUntilConnectedTest, SatisfiedPathAnswersTrueAtOnceWithoutTimer) {
    path(PathStatus::Satisfied);
    auto answers = wait(3s);
    EXPECT_TRUE(answers->values.empty()) << "the answer must be posted, not given inside the call";
    EXPECT_EQ(queues->pendingTimers(), 0u);
    queues->runUntilIdle();
    EXPECT_EQ(answers->values, std::vector<bool>{true});
    // The answer is at 0s because no time passed; it was only posted, and no timer was started.
    EXPECT_EQ(answers->at, std::vector<std::chrono::steady_clock::duration>{0s});
}

// No path yet, a path that is down, and one that needs a connection first: all wait.
TEST_F(WaitUntilConnectedTest, NoUsablePathTimesOutAfterThreeSecondsWithFalse) {
    // The clock carries over between iterations, so begin marks the start of each one.
    for (std::optional<PathStatus> s :
         {std::optional<PathStatus>{}, std::optional{PathStatus::Unsatisfied},
          std::optional{PathStatus::RequiresConnection}}) {
        SCOPED_TRACE(s ? static_cast<int>(*s) : -1);
        if (s) path(*s);
        auto begin = queues->clock()->now();
        auto answers = wait(3s);
        // Nothing comes at 2999 ms; one more millisecond gives false at exactly 3 s.
        queues->advance(3s - 1ms);
        EXPECT_TRUE(answers->values.empty());
        queues->advance(1ms);
        ASSERT_EQ(answers->values, std::vector<bool>{false});
        EXPECT_EQ(answers->at[0], queues->clock()->now() - start);
        EXPECT_EQ(queues->clock()->now() - begin, 3s);
        // An hour more must not bring a second answer.
        queues->advance(1h);
        EXPECT_EQ(answers->values.size(), 1u);
    }
}

TEST_F(WaitUntilConnectedTest, ConnectivityAfterOneSecondAnswersTrueThenAndTheTimeOutHasNoEffect) {
    path(PathStatus::Unsatisfied);
    auto answers = wait(3s);
    queues->advance(1s);
    EXPECT_TRUE(answers->values.empty());
    path(PathStatus::Satisfied);
    ASSERT_EQ(answers->values, std::vector<bool>{true});
    // The answer comes at 1 s, when the update ran, not at the 3 s time-out.
    EXPECT_EQ(answers->at[0], 1s);
    EXPECT_EQ(queues->pendingTimers(), 0u) << "the time-out should be cancelled";
    queues->advance(10s);
    EXPECT_EQ(answers->values, std::vector<bool>{true});
}

TEST_F(WaitUntilConnectedTest, WithoutTimeOutWaitsUntilSatisfied) {
    path(PathStatus::Unsatisfied);
    auto answers = wait(std::nullopt);
    queues->advance(24h);
    // A day passes without a time-out, and RequiresConnection does not release the waiter.
    path(PathStatus::RequiresConnection);
    EXPECT_TRUE(answers->values.empty());
    path(PathStatus::Satisfied);
    EXPECT_EQ(answers->values, std::vector<bool>{true});
}

TEST_F(WaitUntilConnectedTest, OneUpdateReleasesEveryWaiterInRegistrationOrder) {
    path(PathStatus::Unsatisfied);
    auto serial = queues->makeSerial("caller");
    std::vector<int> order;
    // Odd waiters wait on a serial queue and even ones on main. The limits mix finite and none;
    // all are released in registration order, across both queues.
    std::vector<std::optional<NetworkStatus::Duration>> timeouts = {3s, std::nullopt, 10s, 1s, std::nullopt, 60s};
    for (int i = 0; i < static_cast<int>(timeouts.size()); ++i) {
        network->waitUntilConnected(timeouts[i], i % 2 ? serial : queues->main(), [&order, i](bool ok) {
            EXPECT_TRUE(ok);
            order.push_back(i);
        });
    }
    // 500 ms is below the shortest limit of 1 s, so no waiter has timed out yet.
    queues->advance(500ms);
    EXPECT_TRUE(order.empty());
    path(PathStatus::Satisfied);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    queues->advance(1min);
    // A minute later, no timer has added a second answer.
    EXPECT_EQ(order.size(), timeouts.size());
}

TEST_F(WaitUntilConnectedTest, WaiterThatTimedOutIsNotAnsweredAgainByALaterRelease) {
    path(PathStatus::Unsatisfied);
    auto early = wait(1s);
    auto patient = wait(std::nullopt);
    queues->advance(1s);
    EXPECT_EQ(early->values, std::vector<bool>{false});
    path(PathStatus::Satisfied);
    EXPECT_EQ(early->values, std::vector<bool>{false});
    EXPECT_EQ(patient->values, std::vector<bool>{true});
}

TEST_F(WaitUntilConnectedTest, PathLostAgainMakesNewCallersWait) {
    path(PathStatus::Satisfied);
    path(PathStatus::Unsatisfied);
    auto answers = wait(2s);
    queues->advance(2s);
    EXPECT_EQ(answers->values, std::vector<bool>{false});
}

// The path turns satisfied after the caller looked at the status but before its registration
// is handled: the update must not be lost.
TEST_F(WaitUntilConnectedTest, UpdateRacingTheRegistrationStillReleasesTheWaiter) {
    path(PathStatus::Unsatisfied);
    monitor->send(PathStatus::Satisfied);  // handled on the monitor queue, not yet run
    // The waiter is registered while the Satisfied update is still queued; runUntilIdle then runs
    // both.
    auto answers = wait(std::nullopt);
    queues->runUntilIdle();
    EXPECT_EQ(answers->values, std::vector<bool>{true});
}

TEST_F(WaitUntilConnectedTest, ZeroTimeOutWithoutPathAnswersFalse) {
    // A zero limit with no status yet answers false once the queues run.
    auto answers = wait(0s);
    queues->runUntilIdle();
    EXPECT_EQ(answers->values, std::vector<bool>{false});
}

TEST_F(WaitUntilConnectedTest, DestroyingTheMonitorAnswersPendingWaitersFalseOnce) {
    path(PathStatus::Unsatisfied);
    auto timed = wait(5s);
    auto open = wait(std::nullopt);
    queues->runUntilIdle();
    // Destroying NetworkStatus cancels the monitor and answers both pending waiters false, each
    // once, even after the 5 s timer's time has passed.
    network.reset();
    EXPECT_FALSE(monitor->started()) << "the monitor should be cancelled";
    queues->advance(1min);
    EXPECT_EQ(timed->values, std::vector<bool>{false});
    EXPECT_EQ(open->values, std::vector<bool>{false});
}

// A registration still queued on the monitor queue when the monitor goes: the queued task must
// not keep the monitor's state (and through it the queues that hold the task) alive.
TEST_F(WaitUntilConnectedTest, AWaitStillQueuedWhenTheMonitorGoesHoldsNothingAndIsAnsweredFalse) {
    path(PathStatus::Unsatisfied);
    // This count includes the references held by the live NetworkStatus.
    const long withMonitor = queues.use_count();
    auto answers = wait(3s);
    network.reset();
    // Exactly one reference fewer means the queued registration task holds none.
    EXPECT_EQ(queues.use_count(), withMonitor - 1) << "the gone monitor's state is still held";
    queues->runUntilIdle();
    EXPECT_EQ(answers->values, std::vector<bool>{false});
    // No time-out timer was left behind for the answered waiter.
    EXPECT_EQ(queues->pendingTimers(), 0u);
}

TEST(WaitUntilConnectedBlockingTest, ReturnsTrueOnceSatisfiedAndFalseAfterItsTimeOut) {
    // Two real threads run the queues, so the blocking calls below can wait while updates are
    // handled.
    auto queues = std::make_shared<AsioQueues>(2);
    auto monitor = std::make_shared<ScriptedPathMonitor>();
    {
        NetworkStatus network(monitor, queues);
        monitor->send(PathStatus::Unsatisfied);
        // The path is unsatisfied, so the 50 ms limit runs out and the call returns false.
        EXPECT_FALSE(network.waitUntilConnectedBlocking(50ms));
        auto connected = std::async(std::launch::async, [&] { return network.waitUntilConnectedBlocking(std::nullopt); });
        // Whether the update comes before or after the registration, the waiter is released.
        monitor->send(PathStatus::Satisfied);
        EXPECT_TRUE(connected.get());
        // The path is already satisfied, so this returns true without a limit.
        EXPECT_TRUE(network.waitUntilConnectedBlocking(std::nullopt));
    }
    // NetworkStatus is destroyed at the closing brace, before the queues shut down.
    queues->shutdown();
}

}  // namespace
}  // namespace quilvex

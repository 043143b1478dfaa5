/*
 * Checks a queue that runs its work only when the owning thread calls runDue, with a manual clock
 * standing in for time. Each test gets a fresh queue bound to the test thread in SetUp, and a
 * counter of wake calls. Tasks append one letter to `ran`, so the string records the order they
 * ran. The tests cover one-pass-at-a-time ordering, timers by due time, cancel, wakes from other
 * threads, and stop followed by retire.
 */
#include "platform/DrivenQueue.h"

#include "fakes/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quilvex {
namespace {

using namespace std::chrono_literals;

// The test's own thread drives the queue, as a loop thread would.
class DrivenQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    // Bumped by the queue's wake callback; atomic because one test posts from a second thread.
    std::atomic<int> wakes{0};
    std::shared_ptr<DrivenQueue> queue = std::make_shared<DrivenQueue>("test", [this] { ++wakes; }, clock);
    std::string ran;

    // Makes the test thread the driving thread, so isCurrent holds here and posts made from it
    // raise no wake.
    void SetUp() override { queue->bindToCurrentThread(); }
    Queue::Task mark(char c) {
        // Captures `this` and appends `c` to `ran` when run, so the string shows the run order.
        return [this, c] { ran += c; };
    }
};

TEST_F(DrivenQueueTest, RunsTasksInOrderAndATaskPostedFromATaskOnTheNextPass) {
    queue->async(mark('a'));
    queue->async([this] {
        ran += 'b';
        EXPECT_TRUE(queue->isCurrent());
        queue->async(mark('d'));
    });
    queue->async(mark('c'));
    // Ready work makes the wait zero whatever the cap.
    EXPECT_EQ(queue->millisecondsUntilNext(1000), 0);
    // A pass runs only what was queued when it began, so 'd', posted by 'b' during this pass, is
    // left for the next one.
    ASSERT_TRUE(queue->runDue());
    EXPECT_EQ(ran, "abc");
    EXPECT_EQ(queue->millisecondsUntilNext(1000), 0);
    ASSERT_TRUE(queue->runDue());
    EXPECT_EQ(ran, "abcd");
    // With nothing queued, the wait is the cap given.
    EXPECT_EQ(queue->millisecondsUntilNext(1000), 1000);
    EXPECT_EQ(wakes, 0) << "work posted on the driving thread needs no wake";
}

TEST_F(DrivenQueueTest, RunsTimersByDueTimeAndOnlyOnceDue) {
    queue->asyncAfter(30ms, mark('c'));
    queue->asyncAfter(10ms, mark('a'));
    queue->asyncAfter(20ms, mark('b'));
    queue->asyncAfter(20ms, mark('B'));  // same due time: posting order
    // The earliest timer is 10ms away. With a 5ms cap the answer is 5, so the result is the
    // smaller of the cap and the time to the next timer.
    EXPECT_EQ(queue->millisecondsUntilNext(1000), 10);
    EXPECT_EQ(queue->millisecondsUntilNext(5), 5);
    // At 9ms nothing is due yet, so the pass runs nothing.
    clock->advance(9ms);
    queue->runDue();
    EXPECT_EQ(ran, "");
    // Now 20ms in: 'a' (10ms) and both 20ms timers are due, 'b' before 'B' in posting order. 'c'
    // is 10ms away.
    clock->advance(11ms);
    queue->runDue();
    EXPECT_EQ(ran, "abB");
    EXPECT_EQ(queue->millisecondsUntilNext(1000), 10);
    clock->advance(1h);
    queue->runDue();
    EXPECT_EQ(ran, "abBc");
}

TEST_F(DrivenQueueTest, CancelledTimerNeverRunsAndLetsGoOfItsCaptures) {
    auto held = std::make_shared<int>(0);
    auto timer = queue->asyncAfter(10ms, [this, held] { ran += 'x'; });
    queue->asyncAfter(20ms, mark('y'));
    timer->cancel();
    // Cancel drops the closure at once, leaving the test's pointer as the only owner.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(queue->millisecondsUntilNext(1000), 20);
    clock->advance(1s);
    queue->runDue();
    EXPECT_EQ(ran, "y");
    timer->cancel();  // again, and after the queue moved on: nothing happens
}

TEST_F(DrivenQueueTest, PostsFromAnotherThreadWakeTheLoop) {
    std::thread other([this] {
        EXPECT_FALSE(queue->isCurrent());
        queue->async(mark('a'));
        queue->asyncAfter(0ms, mark('b'));
    });
    other.join();
    // One wake per post from the other thread, for async and asyncAfter alike.
    EXPECT_EQ(wakes, 2);
    queue->runDue();
    EXPECT_EQ(ran, "ab");
}

TEST_F(DrivenQueueTest, StoppedQueueRefusesWorkAndRetireDropsWhatWasLeft) {
    auto held = std::make_shared<int>(0);
    queue->async([held] {});
    queue->asyncAfter(1s, [held] {});
    queue->stop();
    queue->async(mark('x'));
    auto late = queue->asyncAfter(0ms, mark('y'));
    // A stopped queue runs nothing, and the later posts 'x' and 'y' are refused.
    EXPECT_FALSE(queue->runDue());
    // Three owners: the test and the two tasks queued before the stop, which are still held.
    EXPECT_EQ(held.use_count(), 3);
    queue->retire();
    // Retire frees the leftover closures.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(queue->isCurrent());
    // Cancelling a timer handed out by the stopped queue has no effect, and nothing ever ran.
    late->cancel();
    EXPECT_EQ(ran, "");
}

}  // namespace
}  // namespace quilvex

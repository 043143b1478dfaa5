// The main queue on GLib's main context: the same promises as the io_context main queue
// (order, timers, cancel, isCurrent, signals, descriptor watches, stop), plus work that goes on
// inside a nested loop such as a modal dialog's. GLib's timers run on the real monotonic clock,
// so the delays here are a few milliseconds.
#include "platform/GLibMainLoop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <unistd.h>

namespace quilvex::testing {
namespace {

using namespace std::chrono_literals;

TEST(GLibMainLoop, RunsPostsInOrderOnItsThreadWithTimersAndCancel) {
    GLibMainLoop loop;
    auto main = loop.queue();
    std::vector<int> order;
    // The timers start once the loop runs; the earlier one is made first, so a busy machine that
    // finds both due at once still runs them in due order.
    main->async([&] {
        order.push_back(0);
        main->asyncAfter(1ms, [&] { order.push_back(3); });
        auto cancelled = main->asyncAfter(2ms, [&] { order.push_back(-1); });
        cancelled->cancel();
        main->asyncAfter(10ms, [&] {
            order.push_back(4);
            EXPECT_TRUE(main->isCurrent());
            loop.stop();
        });
    });
    std::thread poster([&] {
        EXPECT_FALSE(main->isCurrent());
        main->async([&] { order.push_back(1); });
        main->async([&] { order.push_back(2); });
    });
    poster.join();
    EXPECT_FALSE(main->isCurrent());
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    loop.run();  // returns at once after stop
}

TEST(GLibMainLoop, StopDropsQueuedWorkAndLaterPosts) {
    GLibMainLoop loop;
    auto main = loop.queue();
    std::vector<int> ran;
    main->async([&] {
        ran.push_back(1);
        loop.stop();
    });
    main->async([&] { ran.push_back(2); });
    loop.run();
    main->async([&] { ran.push_back(3); });
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran, std::vector<int>{1});
}

// A modal dialog runs a loop of its own inside the work that opened it; the queue goes on there.
TEST(GLibMainLoop, WorkGoesOnInOrderInsideANestedLoop) {
    GLibMainLoop loop;
    auto main = loop.queue();
    std::vector<std::string> seen;
    main->async([&] {
        seen.push_back("modal opens");
        bool answered = false;
        main->async([&] { seen.push_back("a"); });
        main->async([&] { seen.push_back("b"); });
        main->asyncAfter(5ms, [&] {
            seen.push_back("answer");
            answered = true;
        });
        while (!answered) g_main_context_iteration(nullptr, TRUE);
        seen.push_back("modal closed");
        loop.stop();
    });
    main->async([&] { seen.push_back("after"); });
    loop.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"modal opens", "after", "a", "b", "answer", "modal closed"}));
}

TEST(GLibMainLoop, SignalsAndReadableDescriptorsRunAsLoopWork) {
    GLibMainLoop loop;
    auto main = loop.queue();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int signalled = 0;
    int reads = 0;
    loop.handleSignals({SIGUSR1}, [&](int sig) {
        EXPECT_EQ(sig, SIGUSR1);
        EXPECT_TRUE(main->isCurrent());
        ++signalled;
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
    });
    std::shared_ptr<Cancellable> watch;
    watch = loop.watchReadable(fds[0], [&] {
        EXPECT_TRUE(main->isCurrent());
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ++reads;
        watch->cancel();
        // Written after the cancel: never seen by the watch.
        ASSERT_EQ(::write(fds[1], "y", 1), 1);
        main->asyncAfter(20ms, [&] { loop.stop(); });
    });
    main->async([] { ::raise(SIGUSR1); });
    loop.run();
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(reads, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quilvex::testing

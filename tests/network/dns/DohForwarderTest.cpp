/*
 * Tests DohForwarder against a scripted transport and scripted connectivity on a manual clock, so
 * each test decides when a post is answered, when time passes and when the network is up. A test
 * forwards a query, runs queued work until idle, answers or times out the recorded posts, then
 * checks the single result the callback delivered. The cases cover byte-for-byte pass-through,
 * what counts as a failed attempt, the retry schedule and its fresh connections, the bound on
 * pending messages, waiting for connectivity, and errors from transport setup.
 */
#include "DnsTestSupport.h"
#include "network/dns/DnsErrors.h"
#include "network/dns/DohForwarder.h"

#include <gtest/gtest.h>

namespace quilvex::dns {
namespace {

using namespace std::chrono_literals;
using testing::ManualQueues;
using testing::ScriptedConnectivity;
using testing::ScriptedTransport;

// Each test gets its own queues, transport, connectivity and forwarder with default settings.
struct ForwarderTest : ::testing::Test {
    ManualQueues queues;
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(queues);
    std::shared_ptr<ScriptedConnectivity> net = std::make_shared<ScriptedConnectivity>();
    std::shared_ptr<DohForwarder> forwarder =
        DohForwarder::create(transport->homeQueue(), transport, net, ForwarderSettings{});
    std::vector<ForwardResult> results;
    const Bytes query = {1, 2, 3, 4, 5};

    // Lets every exchange still in flight run out on the manual clock, so no queued work
    // outlives the test.
    void TearDown() override {
        // Reconnect first: a message waiting for connectivity would not run out when only the
        // clock advances.
        net->setConnected(true);
        queues.advance(std::chrono::hours(1));
    }

    // Forwards `query`, collecting results, and runs queued work so the first attempt is posted
    // when connected.
    void forward() {
        ASSERT_TRUE(forwarder->forward(query, [this](ForwardResult r) { results.push_back(std::move(r)); }));
        queues.runUntilIdle();
    }
    // Declared after queues, so the clock exists when this is read; the origin for post
    // timestamps.
    std::chrono::steady_clock::time_point start = queues.clock()->now();
};

TEST_F(ForwarderTest, PassesTheMessageAndTheAnswerUnchanged) {
    forward();
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->at(0)->query, query);
    transport->answer(0, testing::ok({9, 8, 7}));
    queues.runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].answer, (Bytes{9, 8, 7}));
    EXPECT_FALSE(results[0].error);
    EXPECT_EQ(queues.pendingTimers(), 0u);  // the hard time-out was cancelled
}

TEST_F(ForwarderTest, EmptyBodyIsAnAnswer) {
    forward();
    // An empty 200 body is passed on as an answer, not counted as a failed attempt.
    transport->answer(0, testing::ok({}));
    queues.runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].answer, Bytes{});
}

TEST_F(ForwarderTest, FailedAttemptsAreRetriedUpToThree) {
    struct Case {
        const char* what;
        DohResponse response;
    } failures[] = {
        {"status 500", testing::status(500)},
        {"status 204", testing::status(204)},
        {"no body", DohResponse{std::nullopt, 200, std::nullopt}},
        {"transport error", DohResponse{Error{"CURLError", 60, "SSL peer certificate"}, 0, std::nullopt}},
    };
    // Each failure kind gets its own transport and forwarder so attempt counts start at zero;
    // three of the same failure end the message with allRetriesFailedError and no answer.
    for (const auto& c : failures) {
        results.clear();
        auto t = std::make_shared<ScriptedTransport>(queues);
        auto f = DohForwarder::create(t->homeQueue(), t, net, ForwarderSettings{});
        ASSERT_TRUE(f->forward(query, [this](ForwardResult r) { results.push_back(std::move(r)); }));
        queues.runUntilIdle();
        // A failed attempt triggers the next one without the clock moving, which is why the count
        // is i+1 before each answer.
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_EQ(t->count(), i + 1) << c.what;
            t->answer(i, c.response);
            queues.runUntilIdle();
        }
        EXPECT_EQ(t->count(), 3u) << c.what;
        ASSERT_EQ(results.size(), 1u) << c.what;
        EXPECT_FALSE(results[0].answer) << c.what;
        EXPECT_EQ(results[0].error, allRetriesFailedError()) << c.what;
    }
}

TEST_F(ForwarderTest, SecondAttemptCanSucceed) {
    forward();
    // 502 counts as a failed attempt; the retry is posted without advancing the clock.
    transport->answer(0, testing::status(502));
    queues.runUntilIdle();
    ASSERT_EQ(transport->count(), 2u);
    transport->answer(1, testing::ok({42}));
    queues.runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].answer, Bytes{42});
    // The retry does not trust the connection of the failed attempt.
    EXPECT_EQ(transport->at(0)->connection, DohTransport::Connection::Reuse);
    EXPECT_EQ(transport->at(1)->connection, DohTransport::Connection::Fresh);
    EXPECT_FALSE(transport->at(0)->stalled);  // an answer came: the connection is fine
}

// Attempt 1 starts at 0 s and gives up at 3 s; attempt 2 starts at 3 s and gives up 6 s later at 9
// s; attempt 3 starts at 9 s and gives up 9 s later at 18 s, and only then is the result
// delivered.
TEST_F(ForwarderTest, HardTimeoutsOfThreeSixAndNineSecondsThenNoAnswer) {
    forward();
    queues.advance(2999ms);
    EXPECT_EQ(transport->count(), 1u);
    queues.advance(1ms);
    ASSERT_EQ(transport->count(), 2u);
    EXPECT_TRUE(transport->at(0)->cancelled);
    queues.advance(6s);
    ASSERT_EQ(transport->count(), 3u);
    EXPECT_TRUE(transport->at(1)->cancelled);
    EXPECT_TRUE(results.empty());
    // 1 ms short of attempt 3's 9 s time-out: still no result.
    queues.advance(8999ms);
    EXPECT_TRUE(results.empty());
    queues.advance(1ms);
    EXPECT_TRUE(transport->at(2)->cancelled);
    EXPECT_EQ(transport->at(0)->at - start, 0s);
    EXPECT_EQ(transport->at(1)->at - start, 3s);
    EXPECT_EQ(transport->at(2)->at - start, 9s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].answer);
    EXPECT_EQ(results[0].error, allRetriesFailedError());
    EXPECT_EQ(queues.clock()->now() - start, 18s);
    EXPECT_EQ(queues.pendingTimers(), 0u);
    // Every timed-out attempt gave its connection up; retries each asked for a fresh one.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(transport->at(i)->stalled) << i;
        EXPECT_EQ(transport->at(i)->connection,
                  i == 0 ? DohTransport::Connection::Reuse : DohTransport::Connection::Fresh)
            << i;
    }
}

// While the DoH side stalls, messages beyond the bound are refused instead of held.
TEST_F(ForwarderTest, PendingMessagesAreBounded) {
    // With maxPending 3 and the network down, three messages wait for connectivity and the fourth
    // is refused at once.
    ForwarderSettings settings;
    settings.maxPending = 3;
    auto f = DohForwarder::create(transport->homeQueue(), transport, net, settings);
    auto keep = [this](ForwardResult r) { results.push_back(std::move(r)); };
    net->setConnected(false);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f->forward(query, keep)) << i;
    EXPECT_FALSE(f->forward(query, keep));
    EXPECT_EQ(f->pending(), 3u);
    net->setConnected(true);
    queues.runUntilIdle();
    ASSERT_EQ(transport->count(), 3u);
    // Messages stay pending until their result is delivered, not only while they wait to be
    // posted.
    EXPECT_FALSE(f->forward(query, keep));  // still in their attempts
    transport->answer(0, testing::ok({1}));
    queues.runUntilIdle();
    EXPECT_EQ(f->pending(), 2u);
    EXPECT_TRUE(f->forward(query, keep));
    queues.advance(std::chrono::minutes(1));  // the rest run out of attempts
    EXPECT_EQ(f->pending(), 0u);
    // Four results: the answered one, the two that ran out of attempts and the one accepted once a
    // place was free.
    EXPECT_EQ(results.size(), 4u);
}

TEST_F(ForwarderTest, LateAnswerAfterTheTimeoutIsIgnored) {
    forward();
    queues.advance(3s);
    ASSERT_EQ(transport->count(), 2u);
    transport->answer(0, testing::ok({1}));  // attempt 1 was given up
    queues.runUntilIdle();
    // The answer to attempt 1 after its time-out is dropped; only attempt 2 can complete the
    // message.
    EXPECT_TRUE(results.empty());
    transport->answer(1, testing::ok({2}));
    queues.runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].answer, Bytes{2});
}

TEST_F(ForwarderTest, WaitsForConnectivityBeforeFirstAttemptAndEachRetry) {
    net->setConnected(false);
    forward();
    EXPECT_EQ(transport->count(), 0u);
    net->setConnected(true);
    queues.runUntilIdle();
    ASSERT_EQ(transport->count(), 1u);

    net->setConnected(false);
    transport->answer(0, testing::status(500));
    queues.advance(60s);  // no time-based retry while offline
    EXPECT_EQ(transport->count(), 1u);
    // The retry waits on connectivity instead of on a timer.
    EXPECT_EQ(net->pending(), 1u);
    net->setConnected(true);
    queues.runUntilIdle();
    EXPECT_EQ(transport->count(), 2u);
}

TEST_F(ForwarderTest, LostConnectivityEndsWithoutAnswerOrError) {
    net->setConnected(false);
    forward();
    // A failed connectivity wait completes the message with neither answer nor error, and nothing
    // is posted.
    net->failPending();
    queues.runUntilIdle();
    EXPECT_EQ(transport->count(), 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].answer);
    EXPECT_FALSE(results[0].error);
}

TEST_F(ForwarderTest, UnusableTrustSettingsEndAtOnce) {
    // A setup error from the transport ends the message at once with that error, with no post and
    // no retry.
    transport->setup = certificatePoolError();
    forward();
    EXPECT_EQ(transport->count(), 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, certificatePoolError());
}

}  // namespace
}  // namespace quilvex::dns

#include "diagnostics/connmon/ConnMon.h"

#include "fakes/LoopbackListener.h"
#include "fakes/ManualQueues.h"
#include "fakes/ScriptedPathMonitor.h"

#include <gtest/gtest.h>

#include <thread>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::ManualQueues;
using testing::ScriptedPathMonitor;

// Manual queues and clock; the probe meets a real listener on loopback.
class ConnMonTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualQueues> queues = std::make_shared<ManualQueues>();
    std::optional<NetworkStatus> networkHolder{std::in_place, std::make_shared<ScriptedPathMonitor>(), queues};
    NetworkStatus& network = *networkHolder;
    LoopbackListener server;
    std::shared_ptr<ConnMon> mon = ConnMon::create(queues, network, server.port());

    std::size_t tunnels = 1;
    bool down = false;
    std::optional<std::string> host = "127.0.0.1";
    int checks = 0, lookups = 0, disconnects = 0, lost = 0;
    std::vector<std::string> alerts;

    void SetUp() override {
        ConnMonHooks h;
        h.numberOfTunnels = [this] {
            ++checks;
            return tunnels;
        };
        h.monitoredTunnelIsDown = [this] { return down; };
        h.monitoredEndpointHost = [this] {
            ++lookups;
            return host;
        };
        h.disconnect = [this] { ++disconnects; };
        h.serverLost = [this] { ++lost; };
        h.presentAlert = [this](const std::string& t, const std::string& m) { alerts.push_back(t + "/" + m); };
        mon->setHooks(std::move(h));
    }
    void TearDown() override {
        mon.reset();
        queues->advance(1min);  // spent probe time-outs release what they hold
        networkHolder.reset();
        queues->runUntilIdle();
    }
    // Runs queued work while the probe's socket does its real (loopback) work.
    void settle(std::chrono::milliseconds upTo, const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + upTo;
        do {
            queues->runUntilIdle();
            if (done && done()) return;
            std::this_thread::sleep_for(2ms);
        } while (std::chrono::steady_clock::now() < end);
    }
};

TEST_F(ConnMonTest, PeriodicCheckDisconnectsOnlyTheOneTunnelThatWentDown) {
    struct Case {
        std::size_t tunnels;
        bool down;
        int expectedDisconnects;
    } cases[] = {{1, true, 2}, {1, false, 0}, {2, true, 0}, {0, true, 0}};
    host = std::nullopt;  // the status alone: the server's knock has its own test
    for (const auto& c : cases) {
        tunnels = c.tunnels;
        down = c.down;
        checks = disconnects = 0;
        mon->networkFailureMon(false);
        queues->runUntilIdle();
        EXPECT_EQ(checks, 1) << "the first check runs at once";
        queues->advance(19s);
        EXPECT_EQ(checks, 1);
        queues->advance(1s);
        EXPECT_EQ(checks, 2) << "then every 20 s";
        EXPECT_EQ(disconnects, c.expectedDisconnects) << c.tunnels << " tunnels, down " << c.down;
        mon->networkFailureMon(true);
    }
}

// A server that goes silent under an up tunnel is found by the next periodic check: the user is
// told once and the tunnel switched off, at most a period and a probe time-out (23 s) later.
TEST_F(ConnMonTest, PeriodicCheckTellsTheUserWhenTheServerOfAnUpTunnelGoesSilent) {
    mon->networkFailureMon(false);
    queues->runUntilIdle();
    settle(300ms, nullptr);
    EXPECT_EQ(lost + disconnects, 0) << "an answering server is left alone";
    EXPECT_EQ(lookups, 1);

    server.close();
    queues->advance(ConnMon::kCheckInterval);
    settle(5s, [&] { return disconnects > 0; });
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(ConnMonTest, StartingTwiceRunsOneTimerAndStoppingTwiceIsHarmless) {
    host = std::nullopt;
    mon->networkFailureMon(false);
    mon->networkFailureMon(false);
    queues->runUntilIdle();
    queues->advance(40s);
    EXPECT_EQ(checks, 3);
    EXPECT_TRUE(mon->isPeriodicMonitorRunning());

    mon->networkFailureMon(true);
    mon->networkFailureMon(true);
    EXPECT_FALSE(mon->isPeriodicMonitorRunning());
    queues->advance(2min);
    EXPECT_EQ(checks, 3) << "no check after the stop";

    mon->networkFailureMon(false);
    queues->runUntilIdle();
    EXPECT_EQ(checks, 4) << "a new start checks at once again";
}

TEST_F(ConnMonTest, StopBeforeTheCheckRunsOnTheMainQueueWins) {
    down = true;
    mon->networkFailureMon(false);
    // The disconnect action stops the monitor from another thread while the check is queued.
    std::thread([&] { mon->networkFailureMon(true); }).join();
    queues->runUntilIdle();
    EXPECT_EQ(disconnects, 0);
}

TEST_F(ConnMonTest, PostActivationCheckByOutcome) {
    struct Case {
        const char* name;
        bool serverUp;
        std::optional<std::string> host;
        bool userNotice;
        int disconnects;
        bool alert;
    } cases[] = {
        {"reachable", true, "127.0.0.1", false, 0, false},
        {"unreachable, quiet caller", false, "127.0.0.1", false, 1, true},
        {"unreachable, noticing caller", false, "127.0.0.1", true, 1, false},
        {"no endpoint", true, std::nullopt, false, 1, false},
        {"no endpoint, noticing caller", true, std::nullopt, true, 1, false},
    };
    for (const auto& c : cases) {
        LoopbackListener local;
        auto probeMon = ConnMon::create(queues, network, local.port());
        ConnMonHooks h;
        int d = 0, lostHere = 0;
        std::vector<std::string> a, logged;
        h.monitoredEndpointHost = [&] { return c.host; };
        h.disconnect = [&] { ++d; };
        h.serverLost = [&] { ++lostHere; };
        h.log = [&](std::string_view line) { logged.emplace_back(line); };
        h.presentAlert = [&](const std::string& t, const std::string& m) { a.push_back(t + "/" + m); };
        probeMon->setHooks(h);
        if (!c.serverUp) local.close();

        probeMon->postActivationMon(c.userNotice);
        queues->advance(1999ms);
        EXPECT_EQ(d, 0) << c.name << ": nothing before 2 s";
        queues->advance(1ms);
        settle(c.disconnects ? 5s : 300ms, [&] { return d > 0; });
        EXPECT_EQ(d, c.disconnects) << c.name;
        EXPECT_EQ(a, c.alert ? std::vector<std::string>{"connMonTitle1/connMonMessage1"} : std::vector<std::string>{})
            << c.name;
        // A server that does not answer is told as lost (tray line, notification); a tunnel
        // without a server to probe is not a lost server.
        EXPECT_EQ(lostHere, c.serverUp ? 0 : 1) << c.name;
        // Every switch-off leaves its line in the ring log, noticed by the user or not.
        EXPECT_EQ(logged.size(), std::size_t(c.disconnects)) << c.name;
        probeMon.reset();
        queues->runUntilIdle();
    }
}

TEST_F(ConnMonTest, ASecondRequestWithinTwoSecondsCancelsTheFirst) {
    server.close();
    mon->postActivationMon(false);
    queues->advance(1s);
    mon->postActivationMon(false);
    queues->advance(1s);
    EXPECT_EQ(lookups, 0) << "the first check was cancelled";
    queues->advance(1s);
    EXPECT_EQ(lookups, 1);
    settle(5s, [&] { return disconnects > 0; });
    settle(100ms, nullptr);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(alerts.size(), 1u);
}

TEST_F(ConnMonTest, ACheckOutlivedByNothingDoesNothing) {
    mon->networkFailureMon(false);
    mon->postActivationMon(false);
    mon.reset();
    queues->advance(1min);
    EXPECT_EQ(checks + lookups + disconnects, 0);
}

}  // namespace
}  // namespace quilvex

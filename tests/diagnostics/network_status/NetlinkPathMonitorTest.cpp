// The rtnetlink monitor against a private network namespace that the test shapes with `ip`.
#include "diagnostics/NetworkStatus.h"
#include "platform/PathMonitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quilvex {

void PrintTo(PathStatus s, std::ostream* os) {
    *os << (s == PathStatus::Satisfied ? "satisfied" : s == PathStatus::Unsatisfied ? "unsatisfied" : "requires-connection");
}

namespace {

using namespace std::chrono_literals;

// Moves the calling thread into a fresh, empty network namespace (only a loopback that is
// down) and back out at the end. Threads and programs started meanwhile stay inside it.
class PrivateNetwork {
public:
    PrivateNetwork() {
        saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (saved_ < 0) return;
        if (::unshare(CLONE_NEWNET) != 0) {
            ::close(saved_);
            saved_ = -1;
            return;
        }
        ready_ = std::system("ip link show lo >/dev/null 2>&1") == 0;
    }
    ~PrivateNetwork() {
        if (saved_ >= 0) {
            EXPECT_EQ(::setns(saved_, CLONE_NEWNET), 0);
            ::close(saved_);
        }
    }
    bool ready() const { return saved_ >= 0 && ready_; }

    // Runs an `ip` command inside the namespace.
    static void ip(const std::string& args) {
        std::string cmd = "ip " + args + " 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

private:
    int saved_ = -1;
    bool ready_ = false;
};

#define REQUIRE_PRIVATE_NETWORK(net)                                                           \
    if (!(net).ready()) GTEST_SKIP() << "cannot create a network namespace here (needs root and " \
                                        "the ip tool)"

// Collects what the monitor reports.
class Recorder {
public:
    PathMonitor::Handler handler() {
        return [this](PathStatus s) {
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
            cv_.notify_all();
        };
    }
    // Waits until the `n`th report has come; returns all reports so far.
    std::vector<PathStatus> waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
        return seen_;
    }
    std::vector<PathStatus> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<PathStatus> seen_;
};

constexpr auto S = PathStatus::Satisfied;
constexpr auto U = PathStatus::Unsatisfied;

TEST(NetlinkPathMonitorTest, FollowsLinksAndDefaultRoutesOfTheNamespace) {
    PrivateNetwork net;
    REQUIRE_PRIVATE_NETWORK(net);
    Recorder recorder;
    NetlinkPathMonitor monitor;
    monitor.start(recorder.handler());
    ASSERT_EQ(recorder.waitFor(1), (std::vector{U}));

    // Loopback alone is no path, even with a default route of its own.
    PrivateNetwork::ip("link set lo up");
    PrivateNetwork::ip("route add default dev lo");
    EXPECT_EQ(NetlinkPathMonitor::currentStatus(), U);
    PrivateNetwork::ip("route del default dev lo");

    // A default route over a link without carrier (its veth peer is down) is no path either.
    PrivateNetwork::ip("link add qv0 type veth peer name qv1");
    PrivateNetwork::ip("addr add 10.213.0.1/24 dev qv0");
    PrivateNetwork::ip("link set qv0 up");
    PrivateNetwork::ip("route add default via 10.213.0.2 dev qv0 onlink");
    EXPECT_EQ(NetlinkPathMonitor::currentStatus(), U);

    // Carrier arrives: satisfied.
    PrivateNetwork::ip("link set qv1 up");
    EXPECT_EQ(recorder.waitFor(2), (std::vector{U, S}));
    EXPECT_EQ(NetlinkPathMonitor::currentStatus(), S);

    // Carrier lost and back.
    PrivateNetwork::ip("link set qv1 down");
    EXPECT_EQ(recorder.waitFor(3), (std::vector{U, S, U}));
    PrivateNetwork::ip("link set qv1 up");
    EXPECT_EQ(recorder.waitFor(4), (std::vector{U, S, U, S}));

    // Taking the link down drops its IPv4 routes without a route notification; bringing it up
    // again must not bring back a default route that is gone.
    PrivateNetwork::ip("link set qv0 down");
    EXPECT_EQ(recorder.waitFor(5), (std::vector{U, S, U, S, U}));
    PrivateNetwork::ip("link set qv0 up");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.seen().size(), 5u) << "reported a path without a default route";
    EXPECT_EQ(NetlinkPathMonitor::currentStatus(), U);

    // An IPv6 default route alone is enough.
    PrivateNetwork::ip("-6 route add default dev qv0");
    EXPECT_EQ(recorder.waitFor(6), (std::vector{U, S, U, S, U, S}));
    PrivateNetwork::ip("-6 route del default dev qv0");
    EXPECT_EQ(recorder.waitFor(7), (std::vector{U, S, U, S, U, S, U}));

    // A default route outside the main table (policy routing) does not count.
    PrivateNetwork::ip("route add default via 10.213.0.2 dev qv0 table 100");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.seen().size(), 7u);

    // Two default routes over the link: removing one leaves a path.
    PrivateNetwork::ip("route add default via 10.213.0.2 dev qv0 metric 10");
    EXPECT_EQ(recorder.waitFor(8).back(), S);
    PrivateNetwork::ip("route add default via 10.213.0.3 dev qv0 metric 20");
    PrivateNetwork::ip("route del default via 10.213.0.2 dev qv0 metric 10");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.seen().size(), 8u);
    EXPECT_EQ(NetlinkPathMonitor::currentStatus(), S);

    // The link disappears.
    PrivateNetwork::ip("link del qv0");
    EXPECT_EQ(recorder.waitFor(9).back(), U);

    monitor.cancel();
    PrivateNetwork::ip("link add qv2 type veth peer name qv3");
    PrivateNetwork::ip("link set qv2 up");
    PrivateNetwork::ip("link set qv3 up");
    PrivateNetwork::ip("route add default dev qv2");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder.seen().size(), 9u) << "reported after cancel()";
}

TEST(NetlinkPathMonitorTest, CancelFromInsideTheHandlerDoesNotHang) {
    PrivateNetwork net;
    REQUIRE_PRIVATE_NETWORK(net);
    auto monitor = std::make_shared<NetlinkPathMonitor>();
    std::promise<void> called;
    std::atomic<int> calls{0};
    monitor->start([&, weak = std::weak_ptr<NetlinkPathMonitor>(monitor)](PathStatus) {
        ++calls;
        if (auto m = weak.lock()) m->cancel();
        if (calls == 1) called.set_value();
    });
    ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    PrivateNetwork::ip("link add qv0 type veth peer name qv1");
    PrivateNetwork::ip("link set qv0 up");
    PrivateNetwork::ip("link set qv1 up");
    PrivateNetwork::ip("route add default dev qv0");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, 1);
    monitor.reset();  // a second cancel, from the destructor
}

TEST(NetlinkPathMonitorTest, NetworkStatusWaitsForARealDefaultRoute) {
    PrivateNetwork net;
    REQUIRE_PRIVATE_NETWORK(net);
    auto queues = std::make_shared<AsioQueues>(2);
    {
        NetworkStatus network(std::make_shared<NetlinkPathMonitor>(), queues);
        EXPECT_FALSE(network.waitUntilConnectedBlocking(100ms));
        EXPECT_EQ(network.status(), U);
        auto connected = std::async(std::launch::async, [&] { return network.waitUntilConnectedBlocking(10s); });
        PrivateNetwork::ip("link add qv0 type veth peer name qv1");
        PrivateNetwork::ip("link set qv0 up");
        PrivateNetwork::ip("link set qv1 up");
        PrivateNetwork::ip("route add default dev qv0");
        EXPECT_TRUE(connected.get());
        EXPECT_EQ(network.status(), S);
    }
    queues->shutdown();
}

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The shared instance's monitor thread posts into the shared queues; at the program's end it
// is stopped and joined before they go (AsioQueues::shared() is a static that dies at exit).
TEST(NetworkStatusShared, StopSharedJoinsItsThreadsBeforeTheQueuesGo) {
    AsioQueues::shared().global()->async([] {});  // the pool's threads are there before counting
    const std::size_t before = threadCount();
    NetworkStatus::shared();
    EXPECT_GT(threadCount(), before);
    NetworkStatus::stopShared();
    EXPECT_EQ(threadCount(), before);
    // Stopped for good: a later wait is answered false, and no thread comes back.
    EXPECT_FALSE(NetworkStatus::shared().tcpProbeBlocking("127.0.0.1", 9, 1000));
    EXPECT_EQ(threadCount(), before);
    AsioQueues::shared().shutdown();
}

}  // namespace
}  // namespace quilvex

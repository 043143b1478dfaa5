#include "diagnostics/NetworkStatus.h"

#include "fakes/ManualQueues.h"
#include "fakes/ScriptedPathMonitor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using testing::ManualQueues;
using testing::ScriptedPathMonitor;

// A TCP socket on 127.0.0.1 with a port chosen by the system.
class LoopbackSocket {
public:
    LoopbackSocket() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackSocket() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port nobody listens on: bound for a moment to learn a free number, then released.
std::uint16_t refusedPort() {
    LoopbackSocket s;
    return s.port();
}

// A listener that never accepts and whose accept queue is full: the kernel drops further SYNs,
// so a new connection neither succeeds nor is refused; it just hangs. Nothing leaves the machine.
class SilentListener {
public:
    SilentListener() {
        EXPECT_EQ(::listen(socket_.fd(), 0), 0);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(socket_.port());
        EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~SilentListener() { ::close(filler_); }
    std::uint16_t port() const { return socket_.port(); }

private:
    LoopbackSocket socket_;
    int filler_ = -1;
};

// Real queues and sockets; short time-outs.
class TcpProbeTest : public ::testing::Test {
protected:
    std::shared_ptr<AsioQueues> queues = std::make_shared<AsioQueues>(2);
    std::optional<NetworkStatus> network{std::in_place, std::make_shared<ScriptedPathMonitor>(), queues};

    ~TcpProbeTest() override {
        network.reset();
        queues->shutdown();
    }

    // Runs one probe; returns every answer it gave within `grace` after the first.
    std::vector<bool> probe(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs,
                            std::chrono::milliseconds grace = 100ms) {
        std::mutex m;
        std::vector<bool> answers;
        std::promise<void> first;
        network->tcpProbe(host, port, timeoutMs, [&](bool ok) {
            std::lock_guard lock(m);
            answers.push_back(ok);
            if (answers.size() == 1) first.set_value();
        });
        EXPECT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
        std::this_thread::sleep_for(grace);
        std::lock_guard lock(m);
        return answers;
    }
};

TEST_F(TcpProbeTest, ListeningLoopbackPortIsOpen) {
    LoopbackSocket listener;
    ASSERT_EQ(::listen(listener.fd(), 8), 0);
    EXPECT_EQ(probe("127.0.0.1", listener.port(), 5000), std::vector<bool>{true});
    EXPECT_EQ(probe("localhost", listener.port(), 5000), std::vector<bool>{true}) << "host names resolve";
}

TEST_F(TcpProbeTest, RefusedPortIsClosedBeforeTheTimeOut) {
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("127.0.0.1", refusedPort(), 60000, 0ms), std::vector<bool>{false});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s) << "a refusal must not wait for the time-out";
}

TEST_F(TcpProbeTest, HostThatNeverAnswersReportsFalseOnceAfterTheTimeOut) {
    SilentListener silent;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(probe("127.0.0.1", silent.port(), 200, 300ms), std::vector<bool>{false});
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
}

TEST_F(TcpProbeTest, UnusableTargetsReportFalse) {
    // Only targets that need no name server: nothing here may leave the machine.
    EXPECT_EQ(probe("", 80, 2000, 0ms), std::vector<bool>{false});
    EXPECT_EQ(probe("127.0.0.1", 0, 2000, 0ms), std::vector<bool>{false});
}

TEST_F(TcpProbeTest, ManyProbesAtOnceEachAnswerOnce) {
    LoopbackSocket listener;
    ASSERT_EQ(::listen(listener.fd(), 64), 0);
    std::uint16_t refused = refusedPort();
    std::mutex m;
    std::map<int, std::vector<bool>> answers;
    std::atomic<int> done{0};
    constexpr int kProbes = 40;
    for (int i = 0; i < kProbes; ++i) {
        network->tcpProbe("127.0.0.1", i % 2 ? refused : listener.port(), 5000, [&, i](bool ok) {
            std::lock_guard lock(m);
            answers[i].push_back(ok);
            ++done;
        });
    }
    for (int spins = 0; done < kProbes && spins < 1000; ++spins) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(m);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kProbes));
    for (auto& [i, a] : answers) EXPECT_EQ(a, std::vector<bool>{i % 2 == 0}) << i;
}

// With simulated time: the 3000 ms time-out of a silent host passes without waiting for it.
TEST(TcpProbeManualTimeTest, SilentHostTimesOutOnTheQueueClock) {
    auto queues = std::make_shared<ManualQueues>();
    SilentListener silent;
    std::vector<bool> answers;
    {
        NetworkStatus network(std::make_shared<ScriptedPathMonitor>(), queues);
        network.tcpProbe("127.0.0.1", silent.port(), 3000, [&](bool ok) { answers.push_back(ok); });
        queues->advance(2999ms);
        EXPECT_TRUE(answers.empty());
        queues->advance(1ms);
        EXPECT_EQ(answers, std::vector<bool>{false});
        std::this_thread::sleep_for(20ms);  // let the socket thread see the close
        queues->advance(1min);
        EXPECT_EQ(answers, std::vector<bool>{false});
    }
    queues->runUntilIdle();
}

}  // namespace
}  // namespace quilvex

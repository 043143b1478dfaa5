// Both ends of the provider IPC over real sockets in this process. The test program stands in
// for the provider program and for the client program, so both peer checks are pointed at
// this executable.
#include "fakes/MemorySecretStore.h"
#include "fakes/TempDir.h"
#include "fakes/TestPlatform.h"
#include "platform/Queue.h"
#include "platform/UnixSocket.h"
#include "tunnel-management/AppIpcConnection.h"
#include "tunnel-management/AppIpcProxy.h"
#include "tunnel-management/IpcMessage.h"
#include "tunnel-management/ProviderContract.h"
#include "tunnel-management/ProviderIpcConnection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quilvex::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProviderIpcTest : public ::testing::Test {
protected:
    TempDir dir;
    TestPlatform tp;
    std::shared_ptr<AsioQueues> queues = std::make_shared<AsioQueues>(2);
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<const Keychain> keychain = std::make_shared<const Keychain>(store, tp.platform);
    fs::path socket = dir / "p.sock";
    fs::path self = *processExecutable(::getpid());
    std::shared_ptr<ProviderIpcConnection> endpoint = std::make_shared<ProviderIpcConnection>(socket, std::vector<fs::path>{self});
    std::shared_ptr<AppIpcConnection> ipc;

    void SetUp() override { ipc = makeIpc(*processExecutable(::getpid())); }
    void TearDown() override {
        endpoint->close();
        queues->shutdown();
    }
    std::shared_ptr<AppIpcConnection> makeIpc(fs::path providerExecutable, std::chrono::milliseconds wait = 2000ms) {
        AppIpcConnection::Settings s{socket, std::move(providerExecutable), wait, 20ms, 5000ms};
        auto c = std::make_shared<AppIpcConnection>(s, queues->makeSerial("ipc"));
        std::weak_ptr<AppIpcConnection> weak = c;
        auto k = keychain;
        c->makeExportedObject = [weak, k]() -> std::shared_ptr<AppCommunication> { return std::make_shared<AppIpcProxy>(weak, k); };
        return c;
    }
    std::string registerNow(AppIpcConnection& c) {
        auto answer = std::make_shared<std::promise<std::string>>();
        c.registerWithProvider([answer](std::string a) { answer->set_value(std::move(a)); });
        auto f = answer->get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    ProviderProtocol protocolFor(std::optional<PersistentRef> ref) {
        return {"com.dravenholt.quilvex.packetTunnelSE", std::move(ref), {}, std::nullopt};
    }
};

TEST_F(ProviderIpcTest, RegistrationThenTheConfigurationTravelsFromTheSecretStore) {
    ASSERT_TRUE(endpoint->listen());
    EXPECT_EQ(registerNow(*ipc), "success");
    ASSERT_TRUE(endpoint->waitForRegistration(5s));
    auto ref = keychain->storeConfig("[Interface]\nthe text\n", "q");
    ASSERT_TRUE(ref);
    ASSERT_TRUE(endpoint->requestConfig(protocolFor(ref)));
    EXPECT_EQ(endpoint->waitForConfig(5s), "[Interface]\nthe text\n");
}

TEST_F(ProviderIpcTest, RegistrationFailsWhileTheNetworkCannotBeSetUp) {
    // A provider without the network helper (and without CAP_NET_ADMIN) answers "failure",
    // which makes the application show its approval alert; it still takes the connection.
    endpoint = std::make_shared<ProviderIpcConnection>(socket, std::vector<fs::path>{self}, [] { return false; });
    ASSERT_TRUE(endpoint->listen());
    EXPECT_EQ(registerNow(*ipc), "failure");
    EXPECT_TRUE(endpoint->waitForRegistration(5s));
}

TEST_F(ProviderIpcTest, AMissingSecretStoreItemSendsTheMarker) {
    ASSERT_TRUE(endpoint->listen());
    ASSERT_EQ(registerNow(*ipc), "success");
    auto ref = keychain->storeConfig("text", "q");
    store->erase(*ref);
    ASSERT_TRUE(endpoint->requestConfig(protocolFor(ref)));
    EXPECT_EQ(endpoint->waitForConfig(5s), "falseTunnelConfigFromIPC");
}

TEST_F(ProviderIpcTest, ProviderThatIsNotRunningAnswersFailure) {
    auto quick = makeIpc(*processExecutable(::getpid()), 40ms);
    EXPECT_EQ(registerNow(*quick), "failure");
    EXPECT_FALSE(quick->hasCurrentConnection());
}

TEST_F(ProviderIpcTest, ProviderThatStartsLateIsWaitedFor) {
    auto answer = std::make_shared<std::promise<std::string>>();
    ipc->registerWithProvider([answer](std::string a) { answer->set_value(std::move(a)); });
    // The provider opens its socket once the client is already trying.
    ASSERT_TRUE(endpoint->listen());
    auto f = answer->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "success");
}

TEST_F(ProviderIpcTest, APeerThatIsNotTheBundlesProviderGetsNothing) {
    ASSERT_TRUE(endpoint->listen());
    auto strict = makeIpc(dir / "some-other-program");
    EXPECT_EQ(registerNow(*strict), "failure");
    EXPECT_FALSE(endpoint->waitForRegistration(200ms));
}

TEST_F(ProviderIpcTest, TwoRegistrationsKeepOnlyTheSecondConnection) {
    ASSERT_TRUE(endpoint->listen());
    ASSERT_EQ(registerNow(*ipc), "success");
    auto first = ipc->delegate();
    ASSERT_EQ(registerNow(*ipc), "success");
    EXPECT_NE(ipc->delegate(), first);
    EXPECT_TRUE(ipc->hasCurrentConnection());
}

std::size_t entriesIn(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// Every activation attempt registers and the provider asks for its configuration, which comes
// on a connection of its own. None of them may outlive its use on either side: after 100
// rounds this process (client and provider both) holds the descriptors and threads it held
// after the first.
TEST_F(ProviderIpcTest, ConnectionsAreClosedOnceDone) {
    ASSERT_TRUE(endpoint->listen());
    auto round = [&](int i) {
        ASSERT_EQ(registerNow(*ipc), "success") << i;
        std::string text = "[Interface]\nround " + std::to_string(i) + "\n";
        auto ref = keychain->storeConfig(text, "q");
        ASSERT_TRUE(endpoint->requestConfig(protocolFor(ref)));
        auto until = std::chrono::steady_clock::now() + 10s;
        while (endpoint->waitForConfig(5s) != text && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(endpoint->waitForConfig(5s), text) << i;
        keychain->removeConfig(*ref);
    };
    // Closed connections end their reader threads a moment later: counts are taken once the
    // links are closed on both sides and the counts have stopped moving.
    auto counts = [] { return std::pair(entriesIn("/proc/self/fd"), entriesIn("/proc/self/task")); };
    auto settled = [&] {
        auto until = std::chrono::steady_clock::now() + 10s;
        while ((ipc->hasCurrentConnection() || endpoint->openConnections() > 0) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        for (auto last = counts();; ) {
            std::this_thread::sleep_for(20ms);
            auto now = counts();
            if (now == last || std::chrono::steady_clock::now() > until) return now;
            last = now;
        }
    };
    round(0);
    const auto first = settled();
    for (int i = 1; i < 100; ++i) round(i);
    auto after = settled();
    EXPECT_LE(after.first, first.first) << "descriptors";
    EXPECT_LE(after.second, first.second) << "threads";
    EXPECT_LE(endpoint->openConnections(), 1u);
}

// Only the bundle's client programs reach the provider: another program of the same user is
// closed before a byte is read, and cannot take the registration.
TEST_F(ProviderIpcTest, AProcessThatIsNotTheClientIsRefusedByTheProvider) {
    endpoint = std::make_shared<ProviderIpcConnection>(socket, std::vector<fs::path>{dir / "quilvex"});
    ASSERT_TRUE(endpoint->listen());
    auto peer = UnixConnection::connect(socket);
    ASSERT_TRUE(peer);
    // Closed at once: the call may not even be sent, and never gets an answer.
    (void)peer->send(encodeIpcMessage({IpcMessage::Kind::call, 1, kRegisterSelector, "", std::nullopt}));
    EXPECT_FALSE(peer->receive(5000ms));
    EXPECT_FALSE(endpoint->waitForRegistration(100ms));
    EXPECT_EQ(endpoint->refusedPeers(), 1u);
}

// Silent connections of the client's program cost at most a few links, each for a bounded
// time; the rest are closed at once.
TEST_F(ProviderIpcTest, SilentConnectionsAreBounded) {
    ASSERT_TRUE(endpoint->listen());
    std::size_t threads = entriesIn("/proc/self/task");
    std::vector<std::unique_ptr<UnixConnection>> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(UnixConnection::connect(socket));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (endpoint->refusedPeers() + endpoint->openConnections() < 40 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_LE(endpoint->openConnections(), ProviderIpcConnection::kMaxConnections);
    EXPECT_LE(entriesIn("/proc/self/task"), threads + ProviderIpcConnection::kMaxConnections);
    // The client itself still gets through once they are gone.
    silent.clear();
    until = std::chrono::steady_clock::now() + 10s;
    while (endpoint->openConnections() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(registerNow(*ipc), "success");
}

// A connection that arrives while the provider has no descriptor to spare waits in the
// backlog; the listener carries on once descriptors are free again.
TEST_F(ProviderIpcTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
#ifdef QUILVEX_UBSAN_VPTR
    GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own (see CMakeLists.txt); runs in the other builds";
#endif
    ASSERT_TRUE(endpoint->listen());
    auto client = UnixConnection::connect(socket);
    ASSERT_TRUE(client);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = entriesIn("/proc/self/fd") + 4;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) fillers.push_back(fd);
    // The accept thread is the kernel's to schedule: give it the moment to meet EMFILE.
    std::this_thread::sleep_for(300ms);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(client->send(encodeIpcMessage({IpcMessage::Kind::call, 1, kRegisterSelector, "", std::nullopt})));
    auto reply = client->receive(10000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(decodeIpcMessage(*reply)->text, "success");
}

// Writes raw bytes to the socket and tells whether the other end then closed without a reply.
bool closedAfter(const fs::path& socket, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    bool closed = false;
    if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
        pollfd p{fd, POLLIN, 0};
        char c;
        closed = ::poll(&p, 1, 5000) == 1 && ::read(fd, &c, 1) == 0;
    }
    ::close(fd);
    return closed;
}

TEST_F(ProviderIpcTest, MalformedOrOversizedMessagesEndTheConnection) {
    ASSERT_TRUE(endpoint->listen());
    auto framed = [](const std::string& payload) {
        std::string head(4, '\0');
        head[2] = static_cast<char>(payload.size() >> 8);
        head[3] = static_cast<char>(payload.size() & 0xff);
        return head + payload;
    };
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"oversized", std::string("\0\x01\0\x01", 4)},  // 65537 bytes announced
        {"not JSON", framed("{nope")},
        {"unknown selector", framed("{\"kind\":\"call\",\"id\":1,\"selector\":\"deleteEverything\",\"text\":\"\"}")},
        {"request without protocol", framed("{\"kind\":\"call\",\"id\":1,\"selector\":\"getConfigFromNETunnelProviderProtocol:\",\"text\":\"\"}")},
    };
    for (const auto& c : cases) EXPECT_TRUE(closedAfter(socket, c.bytes)) << c.name;
    EXPECT_FALSE(endpoint->waitForRegistration(100ms));
}

}  // namespace
}  // namespace quilvex::testing

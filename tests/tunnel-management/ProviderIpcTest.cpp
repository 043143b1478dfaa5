// Both ends of the provider IPC over real sockets in this process. The test program stands in
// for the provider program, so the client's peer check is pointed at this executable.
#include "fakes/MemorySecretStore.h"
#include "fakes/TempDir.h"
#include "fakes/TestPlatform.h"
#include "platform/Queue.h"
#include "platform/UnixSocket.h"
#include "tunnel-management/AppIPCProxy.h"
#include "tunnel-management/IPCConnection.h"
#include "tunnel-management/ProviderContract.h"
#include "tunnel-management/ProviderEndpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <poll.h>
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
    std::shared_ptr<ProviderEndpoint> endpoint = std::make_shared<ProviderEndpoint>(socket);
    std::shared_ptr<IPCConnection> ipc;

    void SetUp() override { ipc = makeIpc(*processExecutable(::getpid())); }
    void TearDown() override {
        endpoint->close();
        queues->shutdown();
    }
    std::shared_ptr<IPCConnection> makeIpc(fs::path providerExecutable, std::chrono::milliseconds wait = 2000ms) {
        IPCConnection::Settings s{socket, std::move(providerExecutable), wait, 20ms, 5000ms};
        auto c = std::make_shared<IPCConnection>(s, queues->makeSerial("ipc"));
        std::weak_ptr<IPCConnection> weak = c;
        auto k = keychain;
        c->makeExportedObject = [weak, k]() -> std::shared_ptr<AppCommunication> { return std::make_shared<AppIPCProxy>(weak, k); };
        return c;
    }
    std::string registerNow(IPCConnection& c) {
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
    endpoint = std::make_shared<ProviderEndpoint>(socket, [] { return false; });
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

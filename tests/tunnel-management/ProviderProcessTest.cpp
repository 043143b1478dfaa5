// The real programs across processes: quilvexctl as the client (the same libraries as the
// application), the tunnel provider started by the VPN layer, the real secret store
// (scripts/with-session.sh gives the run its own), each test in its own XDG folders. As root,
// each quilvexctl (and the provider it starts) runs in an empty network namespace of its own,
// so the provider's TUN device never touches the machine's network; without root the provider
// has no way to a TUN device (the network helper's work) and the tests that start one skip.
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"
#include "platform/Files.h"
#include "platform/LibsecretSecretStore.h"
#include "platform/LinuxVpnService.h"
#include "platform/ProviderStatusFile.h"
#include "platform/UnixSocket.h"
#include "platform/VpnConfigurationCodec.h"
#include "tunnel-config/keychain/Keychain.h"
#include "tunnel-management/IpcMessage.h"
#include "tunnel-management/ProviderContract.h"
#include "TunnelFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quilvex::testing {
namespace {
namespace fs = std::filesystem;

const fs::path kApp = QUILVEX_APP_DIR;
const std::string kGroup = "group.com.dravenholt.quilvex";
const std::string kSocketName = kGroup + ".packetTunnelSE.sock";

struct CtlRun {
    int status = -1;
    std::string out, err;
};

class ProviderProcessTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path config = dir / "config", data = dir / "data", runtime = dir / "run";

    void SetUp() override {
        fs::create_directories(config);
        fs::create_directories(data);
        ASSERT_TRUE(makePrivateDirectory(runtime));
    }
    void TearDown() override {
        // Tunnels left running by a failed test are stopped by their status file's pid.
        for (const auto& id : configurationIds()) {
            if (auto r = readProviderStatus(runtime / "quilvex" / "tunnels", id); r && r->pid > 0) ::kill(r->pid, SIGTERM);
        }
    }
    std::vector<std::string> configurationIds() const {
        std::vector<std::string> ids;
        std::error_code ec;
        for (fs::directory_iterator it(config / "quilvex" / "vpn", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") ids.push_back(it->path().stem().string());
        return ids;
    }

    CtlRun quilvexctl(std::vector<std::string> args) {
        fs::path out = dir / "out.txt", err = dir / "err.txt";
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::getuid() == 0 && ::unshare(CLONE_NEWNET) != 0) ::_exit(126);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv("LANG", "C", 1);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::string exe = (kApp / "Contents/MacOS/quilvexctl").string();
            std::vector<char*> argv{exe.data(), const_cast<char*>("tunnel")};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out).value_or(""), readFile(err).value_or("")};
    }

    fs::path writeConfigFile(const std::string& text) {
        fs::path file = dir / "tunnel.conf";
        EXPECT_TRUE(writeFileAtomically(file, text, 0600));
        return file;
    }
    fs::path socketPath() const { return runtime / "quilvex" / kSocketName; }
    // The endpoint of the tests' tunnels: an address (documentation range) that never answers.
    static std::string quietConfig() { return configTextFor("192.0.2.1:51820"); }
};

#define REQUIRE_ROOT_FOR_TUNNELS()                                                                         \
    if (::getuid() != 0) GTEST_SKIP() << "needs root: without the network helper only CAP_NET_ADMIN (in a " \
                                         "namespace of the test's own) gives the provider a TUN device"


TEST_F(ProviderProcessTest, AddStartStopAndARestartedClientFindsTheTunnelUp) {
    REQUIRE_ROOT_FOR_TUNNELS();
    auto add = quilvexctl({"add", writeConfigFile(quietConfig()).string(), "--name", "quilvex"});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "quilvex\n");
    EXPECT_EQ(quilvexctl({"list"}).out, "quilvex\tinactive\n");
    // The stored configuration holds no key, only the secret-store reference, and only the
    // user may read it.
    auto ids = configurationIds();
    ASSERT_EQ(ids.size(), 1u);
    fs::path stored = config / "quilvex/vpn" / (ids[0] + ".json");
    EXPECT_EQ(readFile(stored)->find("PrivateKey"), std::string::npos);
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto start = quilvexctl({"start", "quilvex"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out, "active\n");
    // The client that started it has exited: a new one finds the tunnel up.
    auto status = quilvexctl({"status", "quilvex"});
    EXPECT_EQ(status.out, "active\n");
    // A peer that never answers: the tunnel is up ("connected") but says it had no handshake.
    std::string verbose;
    for (int i = 0; i < 20 && verbose.find("bytes") == std::string::npos; ++i) {
        verbose = quilvexctl({"status", "quilvex", "--verbose"}).out;
        if (verbose.find("bytes") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(verbose,
              "active\nlast handshake: no handshake yet\nbytes sent: 0\nbytes received: 0\n"
              "DNS: left as it was (the tunnel names no DNS server)\n");
    EXPECT_EQ(fs::status(socketPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(runtime / "quilvex").permissions() & fs::perms::all, fs::perms::owner_all);

    auto stop = quilvexctl({"stop", "quilvex"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(quilvexctl({"status", "quilvex", "--wait", "inactive", "--timeout-ms", "5000"}).out, "inactive\n");
}

TEST_F(ProviderProcessTest, AProviderKilledWithoutAWordIsAnnouncedDisconnected) {
    REQUIRE_ROOT_FOR_TUNNELS();
    ASSERT_EQ(quilvexctl({"add", writeConfigFile(quietConfig()).string(), "--name", "q"}).status, 0);
    ASSERT_EQ(quilvexctl({"start", "q"}).out, "active\n");
    // The client's VPN layer over the same folders, as the application builds it.
    TestPlatform tp;
    LinuxVpnService::Paths paths{config / "quilvex/vpn", runtime / "quilvex/tunnels", config / "quilvex/system-extension.txt",
                                 kApp / "Contents/Library/SystemExtensions"};
    auto vpn = LinuxVpnService::create(paths, tp.queues->main(), tp.platform.notifications, tp.random);
    VpnService::Managers managers;
    vpn->loadAllFromPreferences([&](std::optional<VpnService::Managers> m, std::optional<Error>) { managers = m.value_or(VpnService::Managers{}); });
    tp.queues->runUntilIdle();
    ASSERT_EQ(managers.size(), 1u);
    auto session = managers[0]->connection();
    ASSERT_EQ(session->status(), VpnStatus::connected);
    std::vector<VpnStatus> announced;
    auto token = tp.platform.notifications->addObserver(kVpnStatusDidChangeNotification, session.get(), nullptr,
                                                        [&](const Notification&) { announced.push_back(session->status()); });

    auto record = readProviderStatus(runtime / "quilvex/tunnels", managers[0]->identifier());
    ASSERT_TRUE(record && record->pid > 0);
    ASSERT_EQ(::kill(record->pid, SIGKILL), 0);
    // Its status file still says connected; the process descriptor tells the truth at once.
    // The deadline only ends a failing run.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         announced.empty() && std::chrono::steady_clock::now() < until;) {
        tp.queues->runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(announced, std::vector<VpnStatus>{VpnStatus::disconnected});
    EXPECT_EQ(readProviderStatus(runtime / "quilvex/tunnels", managers[0]->identifier())->status, VpnStatus::connected);
    EXPECT_EQ(quilvexctl({"status", "q"}).out, "inactive\n");
}

TEST_F(ProviderProcessTest, ATextTheProviderCannotParseFailsTheActivationWithItsError) {
    // A configuration stored by hand whose secret-store text is not a configuration.
    Keychain keychain(LibsecretSecretStore::shared(), std::string("com.dravenholt.quilvex"), kGroup, SystemRandom::shared());
    auto ref = keychain.storeConfig("[Interface]\nthis is not a configuration\n", "broken");
    ASSERT_TRUE(ref);
    ProviderProtocol protocol{"com.dravenholt.quilvex.packetTunnelSE", *ref, {{"UID", std::int64_t(::getuid())}}, "x"};
    StoredVpnConfiguration c{"0B7E2A4C-9F1D-4C55-8E0F-111111111111", "broken", true, false, std::nullopt, protocol};
    ASSERT_TRUE(writeFileAtomically(config / "quilvex/vpn" / (c.identifier + ".json"), encodeStoredVpnConfiguration(c), 0600));

    auto start = quilvexctl({"start", "broken"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.err, "Activation failure: Unable to retrieve tunnel information from the saved configuration.\n");
    auto lastError = readFile(data / "quilvex/group" / kGroup / provider::kLastErrorFileName);
    ASSERT_TRUE(lastError);
    EXPECT_TRUE(lastError->ends_with("\nsavedProtocolConfigurationIsInvalid\n")) << *lastError;
    EXPECT_EQ(quilvexctl({"status", "broken"}).out, "inactive\n");
    keychain.removeConfig(*ref);
}

TEST_F(ProviderProcessTest, AProcessOfAnotherUserIsRefusedByTheProvider) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto add = quilvexctl({"add", writeConfigFile(quietConfig()).string(), "--name", "q"});
    ASSERT_EQ(add.status, 0) << add.err;
    auto start = quilvexctl({"start", "q"});
    ASSERT_EQ(start.status, 0) << start.err;
    // The runtime folder is private; the foreign user is let through to the socket itself.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(runtime.c_str(), 0755);
    ::chmod((runtime / "quilvex").c_str(), 0755);
    ::chmod(socketPath().c_str(), 0666);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        auto c = UnixConnection::connect(socketPath());
        if (!c) ::_exit(4);
        IpcMessage call{IpcMessage::Kind::call, 1, kRegisterSelector, "", std::nullopt};
        (void)c->send(encodeIpcMessage(call));
        // Refused: the connection ends without an answer.
        ::_exit(c->receive(std::chrono::milliseconds(5000)) ? 5 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(quilvexctl({"stop", "q"}).status, 0);
}

TEST_F(ProviderProcessTest, AForeignProcessOnTheProviderSocketIsRefusedByTheClient) {
    ASSERT_EQ(quilvexctl({"add", writeConfigFile(configTextFor()).string(), "--name", "q"}).status, 0);
    // This test process squats the provider's socket.
    auto squatter = UnixListener::listen(socketPath());
    ASSERT_TRUE(squatter);
    std::string received;
    std::thread server([&] {
        while (auto c = squatter->accept()) {
            if (auto m = c->receive(std::chrono::milliseconds(3000))) received += *m;
        }
    });
    auto start = quilvexctl({"start", "q"});
    squatter->close();
    server.join();
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(received, "");  // not a byte went to the squatter
    EXPECT_EQ(quilvexctl({"status", "q", "--wait", "inactive", "--timeout-ms", "15000"}).out, "inactive\n");
}

TEST_F(ProviderProcessTest, AnEndpointNameThatCannotBeResolvedFailsTheStartWithTheDnsError) {
    REQUIRE_ROOT_FOR_TUNNELS();  // the empty namespace has no resolver to reach: the look-up fails at once
    ASSERT_EQ(quilvexctl({"add", writeConfigFile(configTextFor("vpn.example:51820")).string(), "--name", "q"}).status, 0);
    auto start = quilvexctl({"start", "q"});
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(start.err.starts_with("DNS resolution failure:")) << start.err;
    auto lastError = readFile(data / "quilvex/group" / kGroup / provider::kLastErrorFileName);
    ASSERT_TRUE(lastError);
    EXPECT_TRUE(lastError->ends_with("\ndnsResolutionFailure\n")) << *lastError;
}

TEST_F(ProviderProcessTest, SigtermDuringStartUpEndsTheProviderWithinASecond) {
    // A stored configuration, but no client: the provider waits for a registration that never comes.
    ProviderProtocol protocol{"com.dravenholt.quilvex.packetTunnelSE", PersistentRef{1, 2, 3}, {{"UID", std::int64_t(::getuid())}}, "x"};
    StoredVpnConfiguration c{"0B7E2A4C-9F1D-4C55-8E0F-222222222222", "waiting", true, false, std::nullopt, protocol};
    ASSERT_TRUE(writeFileAtomically(config / "quilvex/vpn" / (c.identifier + ".json"), encodeStoredVpnConfiguration(c), 0600));
    std::string program = (kApp / "Contents/Library/SystemExtensions/com.dravenholt.quilvex.packetTunnelSE.systemextension"
                                  "/Contents/MacOS/com.dravenholt.quilvex.packetTunnelSE").string();
    ChildProcess provider(program, {"--configuration", c.identifier, "--activation-attempt-id", "A"},
                          {"XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_HOME=" + data.string(),
                           "XDG_RUNTIME_DIR=" + runtime.string()},
                          dir / "provider.out");
    fs::path statusDir = runtime / "quilvex" / "tunnels";
    for (int i = 0; i < 200 && !readProviderStatus(statusDir, c.identifier); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(readProviderStatus(statusDir, c.identifier)->status, VpnStatus::connecting);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(provider.stop(SIGTERM, std::chrono::seconds(5)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(readProviderStatus(statusDir, c.identifier)->status, VpnStatus::disconnected);
}

TEST_F(ProviderProcessTest, ListingAndStatusChangeNothingOnDisk) {
    Keychain keychain(LibsecretSecretStore::shared(), std::string("com.dravenholt.quilvex"), kGroup, SystemRandom::shared());
    // An orphan (its secret gone) and a secret no configuration references: a tidying load
    // would remove both; a listing leaves them.
    auto gone = keychain.storeConfig(configTextFor(), "orphan");
    auto stray = keychain.storeConfig(configTextFor(), "stray");
    ASSERT_TRUE(gone && stray);
    keychain.removeConfig(*gone);
    ProviderProtocol protocol{"com.dravenholt.quilvex.packetTunnelSE", *gone, {{"UID", std::int64_t(::getuid())}}, "x"};
    StoredVpnConfiguration c{"0B7E2A4C-9F1D-4C55-8E0F-222222222222", "orphan", true, false, std::nullopt, protocol};
    fs::path file = config / "quilvex/vpn" / (c.identifier + ".json");
    ASSERT_TRUE(writeFileAtomically(file, encodeStoredVpnConfiguration(c), 0600));
    auto list = quilvexctl({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "");
    // A status is a look too (the client may have stored an item its configuration does not
    // name yet: a tidying load here would take it away from under the client).
    auto status = quilvexctl({"status", "orphan"});
    EXPECT_EQ(status.err, "error: no tunnel named orphan\n");
    EXPECT_EQ(readFile(file), encodeStoredVpnConfiguration(c));
    EXPECT_TRUE(keychain.hasConfig(*stray));
    keychain.removeConfig(*stray);
}

TEST_F(ProviderProcessTest, APlantedFileIsNoConfigurationText) {
    fs::create_symlink("/dev/zero", dir / "zero.conf");
    ASSERT_EQ(::mkfifo((dir / "fifo.conf").c_str(), 0600), 0);
    for (const fs::path& planted : {dir / "zero.conf", dir / "fifo.conf"}) {
        auto add = quilvexctl({"add", planted.string(), "--name", "q"});
        EXPECT_EQ(add.status, 1) << planted;
        EXPECT_EQ(add.err, "error: cannot read " + planted.string() + "\n");
    }
    EXPECT_TRUE(configurationIds().empty());
}

TEST_F(ProviderProcessTest, BadArgumentsAreAUsageError) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"start"}, {"list", "x"}, {"status", "q", "--wait", "sleeping", "--timeout-ms", "1"},
             {"status", "q", "--wait", "active"}, {"add"}, {"frobnicate", "q"}, {"status", "q", "--timeout-ms", "x", "--wait", "active"},
             {"start", "q", "--verbose"}, {"serve"}, {"serve", "a", "b"}}) {
        EXPECT_EQ(quilvexctl(args).status, 2);
    }
    EXPECT_EQ(quilvexctl({"start", "missing"}).status, 1);
}

}  // namespace
}  // namespace quilvex::testing

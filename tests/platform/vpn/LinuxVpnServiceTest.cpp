/*
 * Tests the Linux VPN service's file-backed pieces: the configuration JSON codec, the provider
 * status files and their refusal of planted files, the check that a pid still runs a given
 * program, and the service itself. The service saves, loads, removes and reports status for
 * configurations on a TestPlatform whose queues the tests run by hand. Results arrive through
 * callbacks posted to the main queue, so each helper runs the queues until idle before reading
 * what the callback left.
 */
#include "fakes/TestPlatform.h"
#include "platform/BoundedFile.h"
#include "platform/DetachedProcess.h"
#include "platform/Files.h"
#include "platform/LinuxVpnService.h"
#include "platform/ProviderStatusFile.h"
#include "platform/VpnConfigurationCodec.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quilvex::testing {
namespace {
namespace fs = std::filesystem;

// Covers each kind of provider value the codec carries (int64, bool, double, string), a persistent
// reference holding 0x00 and 0xff bytes, and two on-demand rules, one with a match list and one
// without.
StoredVpnConfiguration sample() {
    ProviderProtocol p{"com.dravenholt.quilvex.packetTunnelSE", PersistentRef{0x00, 0xff, 0x10}, {{"UID", std::int64_t(1000)}, {"flag", true}, {"ratio", 0.5}, {"s", std::string("x")}}, "vpn.example:51820"};
    using R = OnDemandRule;
    return {"ABC-1", "quilvex", true, false,
            std::vector<R>{{R::Action::connect, R::InterfaceType::wiFi, std::vector<std::string>{"a", "b"}},
                           {R::Action::disconnect, R::InterfaceType::ethernet, std::nullopt}},
            p};
}

TEST(VpnConfigurationCodec, RoundTripsAndRejectsWrongTypes) {
    auto c = sample();
    EXPECT_EQ(decodeStoredVpnConfiguration(encodeStoredVpnConfiguration(c)), c);
    // Every optional field is absent, so this checks that absence round-trips too.
    StoredVpnConfiguration bare{"x", std::nullopt, false, false, std::nullopt, std::nullopt};
    EXPECT_EQ(decodeStoredVpnConfiguration(encodeStoredVpnConfiguration(bare)), bare);
    // Each input is refused: empty text, an array, a numeric identifier, enabled as a string, a
    // password reference the codec rejects, and an unknown rule action.
    for (const char* bad : {"", "[]", "{\"identifier\":1,\"enabled\":true,\"onDemandEnabled\":false}",
                            "{\"identifier\":\"x\",\"enabled\":\"yes\",\"onDemandEnabled\":false}",
                            "{\"identifier\":\"x\",\"enabled\":true,\"onDemandEnabled\":false,\"protocol\":{\"providerBundleIdentifier\":\"p\",\"passwordReference\":\"zz\"}}",
                            "{\"identifier\":\"x\",\"enabled\":true,\"onDemandEnabled\":false,\"onDemandRules\":[{\"action\":\"maybe\",\"interfaceTypeMatch\":0}]}"}) {
        EXPECT_FALSE(decodeStoredVpnConfiguration(bad)) << bad;
    }
}

TEST(ProviderStatusFile, RoundTripAndIdentifierCheck) {
    TestPlatform tp;
    auto dir = tp.dir / "status";
    // The record is written without a sequence and read back with sequence 1.
    ASSERT_TRUE(writeProviderStatus(dir, "ABC-1", {VpnStatus::connected, 42}));
    EXPECT_EQ(readProviderStatus(dir, "ABC-1"), (ProviderStatusRecord{VpnStatus::connected, 42, 1}));
    // Every write counts on from the file's last one.
    ASSERT_TRUE(writeProviderStatus(dir, "ABC-1", {VpnStatus::connected, 42}));
    EXPECT_EQ(readProviderStatus(dir, "ABC-1")->sequence, 2u);
    // The format of a provider from before the sequence.
    ASSERT_TRUE(writeFileAtomically(dir / "old.status", "3 42\n"));
    // A two-field line with no sequence reads as sequence 0.
    EXPECT_EQ(readProviderStatus(dir, "old"), (ProviderStatusRecord{VpnStatus::connected, 42, 0}));
    // Empty identifiers, ones that climb out with "..", ones holding a slash and ones starting
    // with a dot are all refused.
    for (const char* id : {"", "../x", "a/b", ".hidden"}) EXPECT_FALSE(writeProviderStatus(dir, id, {})) << id;
    ASSERT_TRUE(writeFileAtomically(dir / "bad.status", "9 1\n"));
    EXPECT_FALSE(readProviderStatus(dir, "bad"));
}

// Another process writes the status files: what it plants there never holds the reader (a
// FIFO would block open() for ever, /dev/zero would be read until memory runs out).
TEST(ProviderStatusFile, APlantedFifoDeviceOrHugeFileIsNoStatus) {
    TestPlatform tp;
    auto dir = tp.dir / "status";
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir / "fifo.status").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.status");
    ASSERT_TRUE(writeFileAtomically(tp.dir / "real", "2 1 1\n"));
    // A symlink is refused even when it points at a well-formed status file.
    fs::create_symlink(tp.dir / "real", dir / "link.status");
    // The body is over 1 MiB, far beyond a status line.
    ASSERT_TRUE(writeFileAtomically(dir / "huge.status", "2 1 1" + std::string(1 << 20, ' ') + "\n"));
    for (const char* id : {"fifo", "zero", "link", "huge"}) EXPECT_FALSE(readProviderStatus(dir, id)) << id;
    // /dev/zero is refused even when links are followed, so the reader never reads it without end.
    EXPECT_FALSE(readBoundedFile("/dev/zero", 1024, FollowLinks::yes));
    EXPECT_EQ(readBoundedFile(tp.dir / "real", 1024), "2 1 1\n");
}

class LinuxVpnServiceTest : public ::testing::Test {
protected:
    TestPlatform tp;
    // The first path is paths.configurations and the second paths.status, as the tests below use
    // them.
    LinuxVpnService::Paths paths{tp.dir / "config/vpn", tp.dir / "run/tunnels", tp.dir / "config/extension.txt",
                                 tp.dir / "Test.app/Contents/Library/SystemExtensions"};
    std::shared_ptr<LinuxVpnService> vpn = LinuxVpnService::create(paths, tp.queues->main(), tp.platform.notifications, tp.random);

    std::optional<Error> save(const std::shared_ptr<TunnelProviderManager>& m) {
        // Starts as a "pending" error, so a callback that never runs reads as a failure.
        std::optional<Error> result{Error{"pending", 0, ""}};
        vpn->saveToPreferences(m, [&](std::optional<Error> e) { result = e; });
        tp.queues->runUntilIdle();
        return result;
    }
    VpnService::Managers loadAll() {
        VpnService::Managers out;
        // Errors are ignored, and a missing manager list becomes an empty one.
        vpn->loadAllFromPreferences([&](std::optional<VpnService::Managers> m, std::optional<Error>) { out = m.value_or(VpnService::Managers{}); });
        tp.queues->runUntilIdle();
        return out;
    }
};

TEST_F(LinuxVpnServiceTest, SavedConfigurationsArePrivateFilesLoadedBack) {
    auto m = vpn->makeManager();
    // An unsaved manager's session is invalid. After the configuration is saved and loaded, the
    // same session reads disconnected.
    EXPECT_EQ(m->connection()->status(), VpnStatus::invalid);
    m->localizedDescription = "quilvex";
    m->enabled = true;
    m->protocolConfiguration = sample().protocol;
    EXPECT_FALSE(save(m));
    ASSERT_FALSE(m->identifier().empty());
    struct stat st{};
    ASSERT_EQ(::stat((paths.configurations / (m->identifier() + ".json")).c_str(), &st), 0);
    // The configuration file is readable only by its owner (0600), and its directory is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(paths.configurations.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(vpn->holdsUnreadableConfigurations());
    // A file that is not a configuration is passed over, and said to be there.
    ASSERT_TRUE(writeFileAtomically(paths.configurations / "junk.json", "{not json"));
    // The junk file makes the service report unreadable configurations, while loadAll below still
    // returns the one good configuration.
    EXPECT_TRUE(vpn->holdsUnreadableConfigurations());

    auto loaded = loadAll();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->identifier(), m->identifier());
    EXPECT_EQ(loaded[0]->protocolConfiguration, m->protocolConfiguration);
    // Both objects of one configuration share its session.
    EXPECT_EQ(loaded[0]->connection(), m->connection());
    EXPECT_EQ(m->connection()->status(), VpnStatus::disconnected);
}

TEST_F(LinuxVpnServiceTest, StartErrorsUseTheSystemCodes) {
    auto m = vpn->makeManager();
    m->protocolConfiguration = sample().protocol;
    // A configuration that was never saved is reported as invalid.
    EXPECT_EQ(vpnErrorCode(*m->connection()->startTunnel({})), VpnErrorCode::configurationInvalid);  // never saved
    m->enabled = false;
    ASSERT_FALSE(save(m));
    // Once saved but disabled, it is reported as disabled.
    EXPECT_EQ(vpnErrorCode(*m->connection()->startTunnel({})), VpnErrorCode::configurationDisabled);
    m->enabled = true;
    ASSERT_FALSE(save(m));
    // No provider program in this bundle.
    EXPECT_EQ(vpnErrorCode(*m->connection()->startTunnel({})), VpnErrorCode::configurationInvalid);
}

TEST_F(LinuxVpnServiceTest, RemovedConfigurationIsGoneAndReloadFails) {
    auto m = vpn->makeManager();
    m->protocolConfiguration = sample().protocol;
    ASSERT_FALSE(save(m));
    // Starts as an error, so only a callback with no error clears it.
    std::optional<Error> removed{Error{}};
    vpn->removeFromPreferences(m, [&](std::optional<Error> e) { removed = e; });
    tp.queues->runUntilIdle();
    EXPECT_FALSE(removed);
    EXPECT_TRUE(loadAll().empty());
    std::optional<Error> reload;
    // Reloading a removed configuration must fail with the invalid code.
    vpn->loadFromPreferences(m, [&](std::optional<Error> e) { reload = e; });
    tp.queues->runUntilIdle();
    ASSERT_TRUE(reload);
    EXPECT_EQ(vpnErrorCode(*reload), VpnErrorCode::configurationInvalid);
}

TEST_F(LinuxVpnServiceTest, StatusOfADeadProviderIsDisconnected) {
    auto m = vpn->makeManager();
    m->protocolConfiguration = sample().protocol;
    ASSERT_FALSE(save(m));
    // A status file left by a provider that is gone (or a pid that is not the provider).
    ASSERT_TRUE(writeProviderStatus(paths.status, m->identifier(), {VpnStatus::connected, ::getpid()}));
    EXPECT_EQ(m->connection()->status(), VpnStatus::disconnected);
}

TEST_F(LinuxVpnServiceTest, AStatusThatCameAndWentBeforeItWasReadIsStillAnnounced) {
    auto m = vpn->makeManager();
    m->protocolConfiguration = sample().protocol;
    ASSERT_FALSE(save(m));
    std::vector<VpnStatus> announced;
    // Records the session's status each time a status change is announced for this connection
    // object.
    auto token = tp.platform.notifications->addObserver(kVpnStatusDidChangeNotification, m->connection().get(), nullptr,
                                                        [&](const Notification&) { announced.push_back(m->connection()->status()); });
    // A provider that fails at once: connecting, then disconnected again, both written before
    // the main queue reads either.
    ASSERT_TRUE(writeProviderStatus(paths.status, m->identifier(), {VpnStatus::connecting, 0}));
    // Both writes land before the main queue runs, so the connecting state may never be read.
    ASSERT_TRUE(writeProviderStatus(paths.status, m->identifier(), {VpnStatus::disconnected, 0}));
    // The watch thread is the kernel's to wake; the main queue is ours to run.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         announced.empty() && std::chrono::steady_clock::now() < until;) {
        // The main queue is run in rounds until an announcement arrives or 5 seconds pass.
        tp.queues->runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(announced.empty());
    // At least one announcement came, and the last one seen is disconnected.
    EXPECT_EQ(announced.back(), VpnStatus::disconnected);
}

TEST(ProcessRuns, AProgramReplacedWhileItRunsIsStillItsProgram) {
    TestPlatform tp;
    fs::path program = tp.dir / "provider";
    // A copy of sleep, so the file can be replaced while the process runs it.
    fs::copy_file("/bin/sleep", program);
    pid_t pid = ::fork();
    // The child runs the copy for 30 seconds and exits with 127 if exec fails.
    if (pid == 0) {
        ::execl(program.c_str(), "provider", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Polls up to 500 × 2 ms = 1 s, since until exec completes the child still runs the test
    // binary.
    for (int i = 0; i < 500 && !processRuns(pid, program); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(processRuns(pid, program));
    // An update puts a new file in its place.
    ASSERT_TRUE(writeFileAtomically(program, "#!/bin/sh\n", 0755));
    EXPECT_TRUE(processRuns(pid, program));
    // The same pid does not match a different program path.
    EXPECT_FALSE(processRuns(pid, "/bin/true"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Once the child is killed and reaped, the pid no longer runs the program.
    EXPECT_FALSE(processRuns(pid, program));
}

TEST_F(LinuxVpnServiceTest, ExtensionRequestsWithoutAProviderProgramFail) {
    // Records each delegate callback in the order the service makes them.
    struct Delegate final : SystemExtensionRequestDelegate {
        std::vector<std::string> answers;
        SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionProperties&,
                                                                    const SystemExtensionProperties&) override {
            return SystemExtensionReplacementAction::replace;
        }
        void requestNeedsUserApproval() override { answers.push_back("approval"); }
        void requestDidFinish() override { answers.push_back("finish"); }
        void requestDidFail(const Error&) override { answers.push_back("fail"); }
        void requestFoundProperties(const std::vector<SystemExtensionProperties>& p) override {
            answers.push_back("properties " + std::to_string(p.size()));
        }
    };
    auto d = std::make_shared<Delegate>();
    vpn->submitPropertiesRequest("com.x.se", d);
    vpn->submitActivationRequest("com.x.se", d);
    tp.queues->runUntilIdle();
    // The properties request answers with an empty list, and activation fails because no provider
    // program exists under the extensions path.
    EXPECT_EQ(d->answers, (std::vector<std::string>{"properties 0", "fail"}));
}

}  // namespace
}  // namespace quilvex::testing

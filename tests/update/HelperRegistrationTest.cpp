// The application's side of the helper: registration states with the systemd units in a
// temporary folder, and the hand-off over a helper socket.
#include "FakeHelperSocket.h"
#include "UpdateTestSupport.h"

#include "fakes/TestPlatform.h"
#include "platform/HeadlessNotifier.h"
#include "platform/HeadlessUI.h"
#include "update/HelperHandOff.h"
#include "update/HelperRegistration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quilvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HelperClientFixture : ::testing::Test {
    testing::TestPlatform tp;
    Shared<bool> helperReady{false};
    std::shared_ptr<HeadlessUI> ui = std::make_shared<HeadlessUI>();
    std::shared_ptr<UpdateDesktop> desktop = std::make_shared<UpdateDesktop>(tp.queues->main());
    std::shared_ptr<HeadlessNotifier> notifier = std::make_shared<HeadlessNotifier>();
    int quits = 0;
    updater::HelperInstallPaths paths;
    std::vector<std::string> logLines;

    HelperClientFixture() {
        desktop->connect(ui, [this] { ++quits; });
        desktop->setNotifier(notifier);
        paths.unitDir = tp.dir / "units";
        paths.programDir = tp.dir / "libexec";
        paths.socketPath = (tp.dir / "helper.sock").string();
        fs::create_directories(tp.bundleRoot() / "Contents/MacOS");
        std::ofstream(tp.bundleRoot() / "Contents/MacOS/com.dravenholt.quilvex.updater") << "helper program";
    }
    HelperRegistration registration(bool administrator, Installation installation = Installation::copy) {
        return HelperRegistration(paths, tp.platform.bundle, helperReady, desktop, administrator,
                                  [this](const std::string& l) { logLines.push_back(l); }, installation,
                                  tp.platform.standardDefaults);
    }
};

// Without administrator rights, what the user is told follows the installation: never a
// command that cannot work, never a modal dialog, and once per installation, across starts.
TEST_F(HelperClientFixture, WithoutAdministratorRightsTheUserIsToldOncePerInstallation) {
    struct Case {
        Installation installation;
        const char* notice;  // the notification's body key; "" = nothing shown
    } cases[] = {
        {Installation::package, ""},  // the package brings the helper and its updates
        {Installation::buildFolder, "UpdaterNoHelperBuildMsg"},
        {Installation::copy, "UpdaterNoHelperCopyMsg"},  // no root-owned helper copy to register
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        tp.platform.standardDefaults->remove(HelperRegistration::kGuideShownKey);
        auto before = notifier->shown().size();
        for (int start = 0; start < 2; ++start) {
            auto r = registration(false, c.installation);
            EXPECT_EQ(r.status(), HelperStatus::requiresApproval);
            auto result = r.installHelper();
            EXPECT_FALSE(result.success);
            EXPECT_EQ(result.message, "no_helper") << "nothing to wait for: the caller stops asking";
        }
        EXPECT_EQ(notifier->shown().size(), before + (*c.notice ? 1 : 0)) << "once, not at every start";
        if (*c.notice) {
            EXPECT_EQ(notifier->shown().back().body, c.notice);
        }
    }
    EXPECT_TRUE(ui->modalAlerts().empty());
    EXPECT_TRUE(ui->openAlerts().empty());
    EXPECT_FALSE(helperReady.load());
    EXPECT_TRUE(isBuildFolderBundle(fs::path(QUILVEX_APP_DIR)));
    EXPECT_FALSE(isBuildFolderBundle(tp.bundleRoot()));
    // The command line's answer for a copy without a root-owned helper: the package, never the
    // bundle's own (user-writable) helper program.
    EXPECT_EQ(registration(false).approvalCommand(), "sudo apt install quilvex");
    // A bundle path with a line break gets no command at all.
    HelperRegistration odd(paths, std::make_shared<Bundle>(tp.dir / "a\nb.app"), helperReady, desktop, false, {});
    EXPECT_EQ(odd.approvalCommand(), "");
}

// A folder only root may change, like a package's install path: in /run, so the test does not
// depend on whose folders hold the clone.
struct RootOwnedFolder {
    fs::path path = fs::path("/run") / ("quilvex-root-owned-" + std::to_string(::getpid()));
    RootOwnedFolder() {
        fs::create_directories(path);
        ::chmod(path.c_str(), 0755);
    }
    ~RootOwnedFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST_F(HelperClientFixture, TheGuideRegistersFromTheRootOwnedCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "a root-owned copy needs root";
    RootOwnedFolder root;
    paths.programDir = root.path / "libexec";
    fs::create_directories(paths.programDir);
    std::ofstream(paths.program()) << "helper program";
    ::chmod(paths.program().c_str(), 0755);
    auto command = registration(false).approvalCommand();
    EXPECT_EQ(command.rfind(::access("/usr/bin/pkexec", X_OK) == 0 ? "pkexec '" : "sudo '", 0), 0u) << command;
    EXPECT_NE(command.find("'" + paths.program().string() + "' --register '" + tp.bundleRoot().string() + "'"),
              std::string::npos)
        << command;
    // A copy's guide with that command waits beside the window, once per installation.
    for (int start = 0; start < 2; ++start) EXPECT_EQ(registration(false).installHelper().message, "retry_installHelper");
    EXPECT_TRUE(ui->modalAlerts().empty());
    ASSERT_EQ(ui->openAlerts().size(), 1u);
    EXPECT_EQ(ui->openAlerts()[0].messageText, "UpdaterAuthUserTitle");
    // Writable by others, it is no longer offered.
    ::chmod(paths.program().c_str(), 0777);
    EXPECT_EQ(registration(false).approvalCommand(), "sudo apt install quilvex");
}

TEST_F(HelperClientFixture, AdministratorRegistersThenTheHelperMustAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing the units needs root";
    // From a bundle in a user's own folder nothing is installed to run as root.
    ASSERT_EQ(::chown(tp.bundleRoot().c_str(), 65534, 65534), 0);
    auto refused = registration(true).installHelper();
    EXPECT_EQ(refused.message, "SMError_2");
    ASSERT_FALSE(logLines.empty());
    EXPECT_NE(logLines.back().find("not in a root-owned folder"), std::string::npos) << logLines.back();
    EXPECT_FALSE(fs::exists(paths.program()));

    RootOwnedFolder root;
    auto bundle = std::make_shared<Bundle>(root.path / "quilvex.app");
    fs::create_directories(bundle->executableDir());
    std::ofstream(bundle->executableDir() / "com.dravenholt.quilvex.updater") << "helper program";
    HelperRegistration r(paths, bundle, helperReady, desktop, true, [this](const std::string& l) { logLines.push_back(l); });
    EXPECT_EQ(r.status(), HelperStatus::notRegistered);
    // Units in place, but nothing listens on the socket yet.
    auto first = r.installHelper();
    EXPECT_FALSE(first.success);
    EXPECT_EQ(first.message, "Helper did not respond after register.");
    EXPECT_FALSE(helperReady.load());
    EXPECT_EQ(r.status(), HelperStatus::enabled);
    struct stat st {};
    ASSERT_EQ(::stat(paths.program().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(fs::is_symlink(paths.enabledLink()));
    // Enabled at the next start: no registration, ready at once.
    auto again = r.installHelper();
    EXPECT_TRUE(again.success);
    EXPECT_TRUE(helperReady.load());
    EXPECT_TRUE(ui->modalAlerts().empty());
    // A unit written for another bundle counts as not registered, and is replaced.
    std::ofstream(paths.serviceUnit()) << updater::serviceUnitText(paths, "/elsewhere/quilvex.app");
    EXPECT_EQ(r.status(), HelperStatus::notRegistered);
    testing::FakeHelperSocket helper(paths.socketPath, {true, std::string("pong")});
    EXPECT_TRUE(r.installHelper().success);
    EXPECT_TRUE(helper.requests().empty()) << "the check connection carries no request";
    // A bundle path with a line break never reaches a unit file.
    auto odd = updater::installHelperUnits(paths, "/opt/a\nExecStartPre=/bin/sh/quilvex.app",
                                           bundle->executableDir() / "com.dravenholt.quilvex.updater");
    EXPECT_FALSE(odd.ok);
    EXPECT_EQ(odd.error, "the bundle path holds control characters");
}

// A package's units (another folder, enabled in a third) read as enabled once the package's
// scripts made the link; the program they run is the bundle's own.
TEST_F(HelperClientFixture, PackagedUnitsReadAsEnabledOnceTheirLinkIsMade) {
    paths.enableDir = tp.dir / "etc";
    paths.programDir = tp.bundleRoot() / "Contents/MacOS";
    fs::create_directories(paths.unitDir);
    std::ofstream(paths.socketUnit()) << updater::socketUnitText(paths);
    std::ofstream(paths.serviceUnit()) << updater::serviceUnitText(paths, tp.bundleRoot());
    auto r = registration(false);
    EXPECT_NE(r.status(), HelperStatus::enabled) << "not enabled yet";
    fs::create_directories(paths.enabledLink().parent_path());
    fs::create_symlink(paths.socketUnit(), paths.enabledLink());
    EXPECT_EQ(r.status(), HelperStatus::enabled);
    EXPECT_TRUE(r.installHelper().success);
    EXPECT_TRUE(helperReady.load());
    EXPECT_TRUE(ui->modalAlerts().empty());
}

// Pauses that switch the VPN off after a few polls.
struct VpnOffAfter final : UpdatePauses {
    VpnOffAfter(Shared<bool>& flag, int polls) : flag(flag), polls(polls) {}
    void pause(Clock::Monotonic::duration d, const std::atomic<bool>&) override {
        taken.push_back(d);
        if (--polls == 0) flag.store(false);
    }
    Shared<bool>& flag;
    int polls;
    std::vector<Clock::Monotonic::duration> taken;
};

TEST_F(HelperClientFixture, HandOffAsksOnceTheVpnIsDownAndActsOnTheReply) {
    struct Case {
        const char* name;
        bool listening;
        updater::Reply reply;
        int dumps, quits;
        const char* logged;
    };
    const Case cases[] = {
        {"accepted", true, {true, std::nullopt}, 1, 1, nullptr},
        {"refused", true, {false, std::string("paths are not .app")}, 0, 0, "paths are not .app"},
        {"no helper", false, {}, 0, 0, "did not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shared<bool> vpnFlag{true};
        auto pauses = std::make_shared<VpnOffAfter>(vpnFlag, 3);
        int dumps = 0;
        quits = 0;
        logLines.clear();
        std::optional<testing::FakeHelperSocket> helper;
        if (c.listening) helper.emplace(paths.socketPath, c.reply);
        auto handOff = std::make_shared<HelperHandOff>(vpnFlag, pauses, desktop, tp.platform.bundle, paths.socketPath,
                                                       [&] { ++dumps; }, [this](const std::string& l) { logLines.push_back(l); });
        std::atomic<bool> cancelled{false}, done{false};
        const fs::path app = tp.dir / "quilvex-extract-1/quilvex.app";
        std::thread task([&] {
            handOff->promptAndInstall(app, cancelled);
            done = true;
        });
        // The question and the hand-off run on the main queue.
        while (!done) tp.queues->runUntilIdle();
        task.join();
        tp.queues->runUntilIdle();
        EXPECT_EQ(pauses->taken, (std::vector<Clock::Monotonic::duration>{300ms, 300ms, 300ms, 1s}));
        ASSERT_FALSE(ui->modalAlerts().empty());
        const auto& prompt = ui->modalAlerts().back();
        EXPECT_EQ(prompt.messageText, "UpdateUserPromptTitle");
        EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"labelRestart"}));
        // The tray user learns of the question even with the window hidden.
        ASSERT_FALSE(notifier->shown().empty());
        EXPECT_EQ(notifier->shown().back(),
                  (DesktopNotification{"update", "UpdateUserPromptTitle", "UpdateUserPromptMsg"}));
        EXPECT_EQ(dumps, c.dumps);
        EXPECT_EQ(quits, c.quits);
        if (helper) {
            ASSERT_EQ(helper->requests().size(), 1u);
            EXPECT_EQ(helper->requests()[0],
                      (std::vector<std::string>{"performUpdate", tp.bundleRoot().string(), app.string()}));
        }
        if (c.logged) {
            ASSERT_EQ(logLines.size(), 1u);
            EXPECT_NE(logLines[0].find(c.logged), std::string::npos) << logLines[0];
        }
    }
}

// With the window shown, the question is its sheet; the hand-off waits for the answer.
TEST_F(HelperClientFixture, TheRestartQuestionIsASheetOfTheShownWindow) {
    Shared<bool> vpnFlag{false};
    auto pauses = std::make_shared<VpnOffAfter>(vpnFlag, 0);
    testing::FakeHelperSocket helper(paths.socketPath, {true, std::nullopt});
    auto window = std::static_pointer_cast<HeadlessWindow>(ui->createWindow({}));
    window->makeKeyAndOrderFront();
    desktop->setWindow([window] { return window; });
    int dumps = 0;
    auto handOff = std::make_shared<HelperHandOff>(vpnFlag, pauses, desktop, tp.platform.bundle, paths.socketPath,
                                                   [&] { ++dumps; }, nullptr);
    std::atomic<bool> cancelled{false}, done{false};
    std::thread task([&] {
        handOff->promptAndInstall(tp.dir / "quilvex-extract-1/quilvex.app", cancelled);
        done = true;
    });
    while (!window->hasAttachedSheet()) tp.queues->runUntilIdle();
    EXPECT_EQ(window->attachedSheet()->messageText, "UpdateUserPromptTitle");
    EXPECT_TRUE(ui->modalAlerts().empty());
    EXPECT_EQ(helper.requests().size(), 0u);
    EXPECT_TRUE(window->dismissSheet());
    task.join();
    tp.queues->runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(helper.requests().size(), 1u);
    EXPECT_EQ(dumps, 1);
}

}  // namespace
}  // namespace quilvex

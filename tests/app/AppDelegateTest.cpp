/*
 * Drives Application and its AppDelegate through launch, configuration load, activation, wake,
 * reopen and quit, using recording services and a headless UI. Each test checks the journal of
 * service calls that a step leaves. The AppShell fixture builds a test platform, optionally with
 * the system extension's Info.plist, and creates the Application on demand. After launch it runs
 * the fake queues until idle, so posted work is done before anything is checked. Most tests take a
 * mark in the journal before an action and compare only the calls made after it.
 */
#include "RecordingServices.h"
#include "app/Application.h"
#include "app/production/RingLogging.h"
#include "diagnostics/VpnFlag.h"
#include "fakes/TestPlatform.h"
#include "platform/Files.h"
#include "platform/HeadlessNotifier.h"
#include "platform/HeadlessUI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <tuple>

namespace quilvex::testing {
namespace {

using Calls = std::vector<std::string>;

class AppShell : public ::testing::Test {
protected:
    // With withExtension false, the system extension's Info.plist is never written, which the
    // missing-extension death test relies on.
    explicit AppShell(std::map<std::string, std::string> info = TestPlatform::defaultInfo(), bool withExtension = true)
        : tp(std::move(info)) {
        if (withExtension) {
            writeInfoPlist(tp.bundleRoot() / "Contents/Library/SystemExtensions/com.dravenholt.quilvex.packetTunnelSE.systemextension/Contents/Info.plist",
                           {{"CFBundleIdentifier", "com.dravenholt.quilvex.packetTunnelSE"}});
        }
        // The default service host; at load it is stored as the alias unless a stored alias
        // already exists.
        state.currentServiceHost.store("www.quilvex.example");
    }

    // make takes a complete set of recording services; makeWith lets a test swap one service
    // first, as the log-dump test does with logging.
    void make(AppDelegate::Options options = {}) { makeWith(services.make(), options); }
    void makeWith(AppServices s, AppDelegate::Options options = {}) {
        // The last callback stands for stopping the run loop; it only sets loopStopped, so
        // termination can be observed.
        app = std::make_unique<Application>(tp.platform, state, std::move(s), ui, options, out,
                                            [this] { loopStopped = true; });
    }
    void launch(std::vector<std::string> args = {}) {
        // The Application is created only when none exists, so a test can call make with options
        // before launching.
        if (!app) make();
        app->launch(std::move(args));
        // Runs the tasks launch posted, including the resolver start on the global queue.
        tp.queues->runUntilIdle();
    }
    void launchAndLoad(std::vector<TunnelStatus> tunnels) {
        services.manager->tunnels = std::move(tunnels);
        launch();
        // Completing the tunnel load posts the post-load steps; the second runUntilIdle lets them
        // run before the test looks.
        services.loadSucceeds();
        tp.queues->runUntilIdle();
    }
    AppDelegate& delegate() { return *app->appDelegate(); }
    // The cast relies on the headless UI creating HeadlessWindow objects.
    HeadlessWindow* window() { return static_cast<HeadlessWindow*>(delegate().manageTunnelsWindow().get()); }
    Calls callsFrom(std::size_t start) {
        // start must not exceed the journal size; it is a mark taken earlier in the same run.
        return Calls(services.journal->calls.begin() + static_cast<long>(start), services.journal->calls.end());
    }

    TestPlatform tp;
    ProcessState state;
    RecordingServices services;
    std::shared_ptr<HeadlessUI> ui = std::make_shared<HeadlessUI>();
    std::ostringstream out;
    bool loopStopped = false;
    std::unique_ptr<Application> app;
};

// The launch steps come in a fixed order, with the system extension activated before logging
// starts and the helper installed last.
TEST_F(AppShell, StartUpRunsEveryStepInOrder) {
    launch();
    // The resolver's start is posted to the global queue in step 3; the fake runs it after the
    // launch task, so it shows up at the end.
    EXPECT_EQ(services.journal->calls, (Calls{
        "network.start",
        "sysex.activate com.dravenholt.quilvex.packetTunnelSE",
        "log.start",
        "login.register",
        "cache.install",
        "cache.cleanup 180",
        "tunnels.load",
        "sysex.loader com.dravenholt.quilvex.packetTunnelSE",
        "helper.install",
        "resolver.startLocalDNS",
    }));
    EXPECT_TRUE(ui->activationPolicyIsRegular());
    ASSERT_TRUE(ui->mainMenu());
    EXPECT_EQ(ui->activations(), 1);  // bringToFront
    // Launch registers exactly one wake observer; quitting removes it again.
    EXPECT_EQ(tp.platform.notifications->observerCount(kDidWakeNotification), 1u);

    // Everything from here on comes from the successful tunnel load.
    std::size_t mark = services.journal->calls.size();
    services.loadSucceeds();
    tp.queues->runUntilIdle();
    EXPECT_EQ(callsFrom(mark), (Calls{
        "statusUI.create",
        "fp.start",
        "proxy.start",
        "alias.load",
        "alias.store www.quilvex.example",
        "web.initClearPeerInDB true",
        "web.sendDeviceReport",
    }));
    ASSERT_NE(window(), nullptr);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(window()->spec().title, "macWindowTitleManageTunnels");
    // 400 x 720 at first; resizable within bounds that keep the site usable.
    const auto& spec = window()->spec();
    // Worked values: 400 x 720 at first, which lies inside the 360..1200 by 560..1400 bounds.
    EXPECT_EQ(std::tuple(spec.width, spec.height, spec.resizable), std::tuple(400, 720, true));
    EXPECT_EQ(std::tuple(spec.minWidth, spec.minHeight, spec.maxWidth, spec.maxHeight), std::tuple(360, 560, 1200, 1400));
    EXPECT_EQ(window()->spec().frameAutosaveName, "ManageTunnelsWindow");
    EXPECT_EQ(services.webFrontEndsMade, 1);
}

// A stored alias replaces the default host, and the default is then never written back.
TEST_F(AppShell, StoredAliasBecomesTheServiceHost) {
    services.storedAlias = "alt.quilvex.example";
    launchAndLoad({});
    EXPECT_EQ(state.currentServiceHost.load(), "alt.quilvex.example");
    EXPECT_EQ(services.journal->count("alias.store www.quilvex.example"), 0u);
}

// Both names that start with "log-dump" are deleted, whatever follows the prefix; the other files
// in the container stay.
TEST_F(AppShell, OldLogDumpsAreDeletedAtStartUp) {
    // The logging service production runs, over the test platform's container.
    auto s = services.make();
    s.logging = std::make_shared<RingLogging>(tp.platform);
    makeWith(std::move(s));
    auto dir = *tp.platform.appGroupContainer;
    for (auto name : {"log-dump_2026-01-01_10-00-00.txt", "log-dump-other", "tunnel-log.bin", "keep.txt"})
        writeFileAtomically(dir / name, "x");
    launch();
    EXPECT_FALSE(std::filesystem::exists(dir / "log-dump_2026-01-01_10-00-00.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "log-dump-other"));
    EXPECT_TRUE(std::filesystem::exists(dir / "tunnel-log.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
}

// stored presets the flag in the defaults before launch; flagAfter is both the expected in-memory
// flag and whether the defaults key survives.
struct FlagCase {
    const char* name;
    bool stored;
    std::vector<TunnelStatus> tunnels;
    bool flagAfter;
};

class VPNFlagAtLoad : public AppShell, public ::testing::WithParamInterface<FlagCase> {};

// The flag survives only when the first tunnel is active or activating. Then monitoring starts and
// no peer clear is sent; otherwise the peer is cleared. The device report goes out once either
// way.
TEST_P(VPNFlagAtLoad, ReconcilesTheStoredFlag) {
    const auto& c = GetParam();
    if (c.stored) tp.platform.standardDefaults->set(kVPNFlagKey, true);
    launchAndLoad(c.tunnels);
    EXPECT_EQ(state.vpnFlag.load(), c.flagAfter);
    EXPECT_EQ(tp.platform.standardDefaults->object(kVPNFlagKey).has_value(), c.flagAfter);
    if (c.flagAfter) {
        EXPECT_EQ(services.journal->count("connmon.networkFailureMon start"), 1u);
        EXPECT_EQ(services.journal->count("connmon.postActivationMon notice"), 1u);
        EXPECT_EQ(services.journal->count("web.initClearPeerInDB true"), 0u);
    } else {
        EXPECT_EQ(services.journal->count("web.initClearPeerInDB true"), 1u);
        EXPECT_EQ(services.journal->count("connmon.networkFailureMon start"), 0u);
    }
    EXPECT_EQ(services.journal->count("web.sendDeviceReport"), 1u);
}

// The name field becomes the suffix of each test name. OnlyFirstTunnelCounts shows that an active
// second tunnel does not keep the flag.
INSTANTIATE_TEST_SUITE_P(Cases, VPNFlagAtLoad, ::testing::Values(
    FlagCase{"StaleWithInactiveTunnel", true, {TunnelStatus::inactive}, false},
    FlagCase{"StaleWithoutTunnel", true, {}, false},
    FlagCase{"KeptWithActiveTunnel", true, {TunnelStatus::active}, true},
    FlagCase{"KeptWhileActivating", true, {TunnelStatus::activating}, true},
    FlagCase{"OnlyFirstTunnelCounts", true, {TunnelStatus::inactive, TunnelStatus::active}, false},
    FlagCase{"AbsentStaysOff", false, {TunnelStatus::active}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed load makes no further service calls and shows one modal alert; reopen still answers
// true but creates no window.
TEST_F(AppShell, FailedLoadShowsTheAlertOnlyAndReopenDoesNothing) {
    launch();
    std::size_t mark = services.journal->calls.size();
    services.loadFails({"NEVPNErrorDomain", 5, "The configuration could not be loaded."});
    tp.queues->runUntilIdle();
    EXPECT_TRUE(callsFrom(mark).empty());
    ASSERT_EQ(ui->modalAlerts().size(), 1u);
    EXPECT_EQ(ui->modalAlerts()[0].messageText, "alertSystemErrorOnListingTunnelsTitle");
    EXPECT_TRUE(ui->windows().empty());
    EXPECT_TRUE(delegate().applicationShouldHandleReopen(false));
    EXPECT_TRUE(ui->windows().empty());
}

// Closing the last window leaves the program running; reopen shows the same window object at its
// first size, not a new one.
TEST_F(AppShell, ReopenShowsTheSameWindowAgain) {
    launchAndLoad({});
    auto* first = window();
    first->close();
    EXPECT_FALSE(delegate().applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_TRUE(delegate().applicationShouldHandleReopen(false));
    EXPECT_EQ(window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->spec().width, 400);
    EXPECT_EQ(first->spec().height, 720);
    EXPECT_EQ(ui->windows().size(), 1u);
}

// A hidden start creates the window without ordering it front; the first reopen shows it.
TEST_F(AppShell, HiddenStartPreparesTheWindowWithoutShowingIt) {
    make({.hidden = true});
    launchAndLoad({});
    ASSERT_NE(window(), nullptr);
    EXPECT_FALSE(window()->isVisible());
    delegate().applicationShouldHandleReopen(false);
    EXPECT_TRUE(window()->isVisible());
}

// While a sheet is attached, quit asks nothing; it only brings the window front and activates the
// program. Once the sheet is gone, the active tunnel makes quit ask.
TEST_F(AppShell, QuitWithASheetAttachedDoesNotTerminate) {
    launchAndLoad({TunnelStatus::active});
    window()->beginSheet({"title", "message"}, nullptr);
    int fronts = window()->frontCount();
    int activations = ui->activations();
    delegate().quit();
    tp.queues->runUntilIdle();
    EXPECT_FALSE(app->terminated());
    EXPECT_FALSE(loopStopped);
    EXPECT_EQ(window()->frontCount(), fronts + 1);
    EXPECT_EQ(ui->activations(), activations + 1);

    window()->dismissSheet();
    std::size_t mark = services.journal->calls.size();
    delegate().quit();
    ASSERT_EQ(ui->openAlerts().size(), 1u) << "the tunnel is up: the user is asked";
    // The answer's first value is the button index and the second is the remember checkbox, here
    // left unticked.
    ui->answer({1, false});  // quit and stay connected
    tp.queues->runUntilIdle();
    EXPECT_TRUE(app->terminated());
    EXPECT_TRUE(loopStopped);
    // The tunnel is neither stopped nor removed by quitting.
    EXPECT_EQ(callsFrom(mark), (Calls{
        "login.unregister",
        "fp.stop",
        "proxy.close",
        "web.tearDown",
        "tunnels.clearActivationDelegate",
        "resolver.stop",
        "log.finish",
    }));
    // Tear-down drops the window and removes the wake observer that launch registered.
    EXPECT_EQ(delegate().manageTunnelsWindow(), nullptr);
    EXPECT_EQ(tp.platform.notifications->observerCount(kDidWakeNotification), 0u);
}

// Quitting with a tunnel up asks once: disconnect first, leave the tunnel up (a notification
// then says how to stop it) or cancel; a remembered answer is not asked again.
TEST_F(AppShell, QuitWithATunnelUpAsksOnce) {
    using N = std::vector<DesktopNotification>;
    // The notification is expected only when the user leaves a tunnel up.
    const N stillUp{{"tunnel", "notifyStillConnectedTitle", "notifyStillConnectedMsg"}};
    struct Case {
        const char* name;
        std::vector<TunnelStatus> tunnels;
        // AlertAnswer{-1, false} stands for the alert closed without pressing any button.
        std::optional<AlertAnswer> answer;  // none: no question expected
        bool terminates, disconnects;
        N notified;
    } cases[] = {
        {"no tunnel up", {TunnelStatus::inactive}, std::nullopt, true, false, {}},
        {"cancel", {TunnelStatus::active}, AlertAnswer{2, true}, false, false, {}},
        {"closed without an answer", {TunnelStatus::active}, AlertAnswer{-1, false}, false, false, {}},
        {"disconnect and quit", {TunnelStatus::active}, AlertAnswer{0, false}, true, true, {}},
        {"quit and stay connected", {TunnelStatus::activating}, AlertAnswer{1, false}, true, false, stillUp},
    };
    // Services and the Application are rebuilt for each case, but the platform defaults persist,
    // so the check after the loop sees what all five cases left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services = RecordingServices();
        app.reset();
        launchAndLoad(c.tunnels);
        auto& notifier = static_cast<HeadlessNotifier&>(*tp.platform.desktopNotifier);
        auto notifiedBefore = notifier.shown().size();
        delegate().quit();
        // The second quit must neither open another alert nor answer the first one.
        delegate().quit();  // a second quit while the question is open asks nothing more
        ASSERT_EQ(ui->openAlerts().size(), c.answer ? 1u : 0u);
        if (c.answer) {
            const auto q = ui->openAlerts()[0];
            // Button order matters: index 0 disconnects, index 1 stays connected and index 2
            // cancels.
            EXPECT_EQ(q.buttons, (std::vector<std::string>{"quitDisconnectAndQuit", "quitStayConnected", "labelCancel"}));
            EXPECT_EQ(q.checkbox, "quitRememberChoice");
            ui->answer(*c.answer);
        }
        tp.queues->runUntilIdle();
        EXPECT_EQ(app->terminated(), c.terminates);
        auto calls = services.journal->calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "web.disconnectTunnels"), c.disconnects ? 1 : 0);
        // Only notifications shown since this case began are compared.
        EXPECT_EQ(N(notifier.shown().begin() + static_cast<long>(notifiedBefore), notifier.shown().end()), c.notified);
    }
    // The cancel case ticked the remember checkbox, yet no choice is stored.
    EXPECT_FALSE(tp.platform.standardDefaults->stringValue(AppDelegate::kQuitChoiceKey)) << "cancel keeps nothing";

    // "Remember my choice": the next quits with a tunnel up do as answered, without a question.
    for (int button : {0, 1}) {
        // The stored choice is cleared so that button 1 does not inherit button 0's answer.
        tp.platform.standardDefaults->remove(AppDelegate::kQuitChoiceKey);
        for (int run = 0; run < 2; ++run) {
            services = RecordingServices();
            app.reset();
            launchAndLoad({TunnelStatus::active});
            delegate().quit();
            if (run == 0) {
                // answer reports whether an open question took the answer.
                ASSERT_TRUE(ui->answer({button, true}));
            }
            EXPECT_TRUE(ui->openAlerts().empty());
            tp.queues->runUntilIdle();
            EXPECT_TRUE(app->terminated()) << button << " " << run;
            auto calls = services.journal->calls;
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "web.disconnectTunnels"), button == 0 ? 1 : 0);
        }
    }
}

// Resign records the status of the single tunnel. On becoming active, the tunnel is found inactive
// while the flag is set, so the web front end disconnects and the monitor is notified before the
// usual health checks.
TEST_F(AppShell, BecomingActiveReconcilesATunnelStoppedFromOutside) {
    launchAndLoad({TunnelStatus::active});
    delegate().applicationDidResignActive();
    ASSERT_EQ(delegate().origTunnelStatus(), TunnelStatus::active);
    services.manager->tunnels[0] = TunnelStatus::inactive;
    state.vpnFlag.store(true);
    std::size_t mark = services.journal->calls.size();
    delegate().applicationDidBecomeActive();
    EXPECT_EQ(callsFrom(mark), (Calls{
        "web.disconnectTunnels",
        "connmon.postActivationMon notice",
        "proxy.healthCheck",
        "resolver.healthCheck",
    }));
}

// With two tunnels, no original status is recorded, so becoming active only runs the health
// checks.
TEST_F(AppShell, ResignWithTwoTunnelsForgetsTheStatus) {
    launchAndLoad({TunnelStatus::active, TunnelStatus::active});
    delegate().applicationDidResignActive();
    EXPECT_FALSE(delegate().origTunnelStatus().has_value());
    services.manager->tunnels = {};
    std::size_t mark = services.journal->calls.size();
    delegate().applicationDidBecomeActive();
    EXPECT_EQ(callsFrom(mark), (Calls{"proxy.healthCheck", "resolver.healthCheck"}));
}

// A wake notification runs the same two health checks that becoming active does.
TEST_F(AppShell, WakeRunsTheHealthChecks) {
    launch();
    std::size_t mark = services.journal->calls.size();
    tp.platform.notifications->post({kDidWakeNotification, nullptr});
    tp.queues->runUntilIdle();
    EXPECT_EQ(callsFrom(mark), (Calls{"proxy.healthCheck", "resolver.healthCheck"}));
}

// The pauses double: 1 s, 2 s, 4 s. The second install comes at exactly 1000 ms and not at 999 ms.
// After the fourth answer, "ok", nothing is retried and no timer is left.
TEST_F(AppShell, HelperRegistrationRetriesWithGrowingPauses) {
    services.helperAnswers = {"retry_installHelper", "retry_installHelper", "retry_installHelper", "ok"};
    launch();
    EXPECT_EQ(services.journal->count("helper.install"), 1u);
    // Nothing runs on the main queue while the pause lasts.
    EXPECT_EQ(tp.queues->runUntilIdle(), 0u);
    tp.queues->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(services.journal->count("helper.install"), 1u);
    tp.queues->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(services.journal->count("helper.install"), 2u);
    tp.queues->advance(std::chrono::seconds(2));
    EXPECT_EQ(services.journal->count("helper.install"), 3u);
    tp.queues->advance(std::chrono::seconds(4));
    EXPECT_EQ(services.journal->count("helper.install"), 4u);
    tp.queues->advance(std::chrono::hours(1));
    EXPECT_EQ(services.journal->count("helper.install"), 4u);
    EXPECT_EQ(tp.queues->pendingTimers(), 0u);
}

// Each option is found among other arguments and prints the default bundle's short version or
// build number. A fresh platform per option keeps the fixture's platform untouched.
TEST_F(AppShell, VersionOptionsPrintAndTerminate) {
    for (auto [arg, expected] : {std::pair{"--version", "2.1\n"}, std::pair{"--buildnumber", "45\n"}}) {
        TestPlatform fresh;
        out.str("");
        RecordingServices rec;
        bool stopped = false;
        Application a(fresh.platform, state, rec.make(), ui, {}, out, [&] { stopped = true; });
        a.launch({"-x", arg, "y"});
        fresh.queues->runUntilIdle();
        EXPECT_EQ(out.str(), expected) << arg;
        EXPECT_TRUE(stopped) << arg;
        // Nothing was started, and the login item of another running instance is left alone.
        EXPECT_EQ(rec.journal->count("network.start"), 0u) << arg;
        EXPECT_EQ(rec.journal->count("login.register"), 0u) << arg;
        EXPECT_EQ(rec.journal->count("login.unregister"), 0u) << arg;
    }
}

// How the program ends decides whether it starts again at the next login: only the user's quit
// from the menu removes the login item. A signal (log-out, shutdown, kill) ends the program even
// with a sheet attached, and the whole tear-down still runs.
TEST_F(AppShell, OnlyTheMenuQuitRemovesTheLoginItem) {
    // unregisters is 1 only for the menu quit; it is prepended to the expected tear-down.
    struct Case {
        const char* name;
        bool sheet;
        bool fromMenu;
        std::size_t unregisters;
    };
    for (const Case c : {Case{"menu quit", false, true, 1}, Case{"signal", false, false, 0},
                         Case{"signal with a sheet attached", true, false, 0}}) {
        SCOPED_TRACE(c.name);
        // loopStopped is reset because the fixture outlives each case.
        services = RecordingServices{};
        loopStopped = false;
        // make replaces the Application from the previous case before launching again.
        make();
        launchAndLoad({TunnelStatus::active});
        if (c.sheet) window()->beginSheet({"title", "message"}, nullptr);
        std::size_t mark = services.journal->calls.size();
        if (c.fromMenu) {
            delegate().quit();
            ui->answer({1, false});  // the tunnel is up: quit and stay connected
        } else {
            app->terminate();  // a signal asks nothing
        }
        tp.queues->runUntilIdle();
        EXPECT_TRUE(app->terminated());
        EXPECT_TRUE(loopStopped);
        // The tear-down order is the same for a signal and for a menu quit; only the login-item
        // removal differs.
        Calls expected{"fp.stop", "proxy.close", "web.tearDown", "tunnels.clearActivationDelegate",
                       "resolver.stop", "log.finish"};
        if (c.unregisters) expected.insert(expected.begin(), "login.unregister");
        EXPECT_EQ(callsFrom(mark), expected);
    }
}

// A second launch of the program shows the hidden window and activates the program without
// creating another window.
TEST_F(AppShell, AnotherLaunchShowsTheWindowOfAHiddenStart) {
    make({.hidden = true});
    launchAndLoad({});
    ASSERT_FALSE(window()->isVisible());
    int activations = ui->activations();
    delegate().reopenFromAnotherLaunch();
    EXPECT_TRUE(window()->isVisible());
    EXPECT_GT(ui->activations(), activations);
    EXPECT_EQ(ui->windows().size(), 1u);
}

// Failures of the login item are absorbed: each leaves one line in the failure log and nothing
// else.
TEST_F(AppShell, AbsorbedLoginItemFailuresLeaveALine) {
    std::vector<std::string> lines;
    tp.platform.failureLog->attach([&](std::string_view l) { lines.emplace_back(l); });
    launchAndLoad({});
    delegate().quit();
    tp.queues->runUntilIdle();
    // The recording login item fails both ways.
    EXPECT_EQ(lines, (std::vector<std::string>{"Login item: registration failed", "Login item: unregistration failed"}));
}

// The info has only a bundle identifier: no version keys and no app group.
class AppShellWithoutVersion : public AppShell {
protected:
    AppShellWithoutVersion() : AppShell(std::map<std::string, std::string>{{"CFBundleIdentifier", "com.dravenholt.quilvex"}}) {}
};

// Without a version key, --version prints nothing and the program starts as usual.
TEST_F(AppShellWithoutVersion, VersionOptionWithoutTheKeyStartsNormally) {
    launch({"--version"});
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(loopStopped);
    EXPECT_EQ(services.journal->count("network.start"), 1u);
    // No app group: logging starts all the same and the system log says why.
    EXPECT_EQ(services.journal->count("log.start"), 1u);
    auto entries = tp.systemLog->entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].message, "Cannot obtain app group ID from bundle");
    EXPECT_EQ(entries[0].level, LogLevel::Error);
}

// Passes false so that no system extension is placed in the bundle.
class AppShellWithoutExtension : public AppShell {
protected:
    AppShellWithoutExtension() : AppShell(TestPlatform::defaultInfo(), false) {}
};

// The "threadsafe" death-test style runs the death test in a freshly started copy of the test
// binary; launch must end the process with this message.
TEST_F(AppShellWithoutExtension, MissingSystemExtensionStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(launch(), "Failed to find any system extensions");
}

}  // namespace
}  // namespace quilvex::testing

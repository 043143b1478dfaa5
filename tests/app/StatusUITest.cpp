/*
 * Tests the status menu, the status-bar item controller, the tunnels tracker and the tunnel
 * notifications, wired together over the fixture's tunnels manager and headless platform. SetUp
 * writes placeholder icon images into the bundle and loads the manager. Each test then calls
 * track(), either before or after adding tunnels depending on what state the tracker should see
 * when it is created. The tracker's hooks record into events as plain strings, so whole sequences
 * can be compared at once. The notifications read the test's figures and wallNow through lambdas,
 * so a test steers them by changing those two fields between steps. Time-driven behaviour is
 * stepped by advancing the fixture's queues.
 */
#include "app/StatusItemController.h"
#include "app/StatusMenu.h"
#include "app/TunnelNotifications.h"
#include "app/TunnelsTracker.h"
#include "diagnostics/VpnFlag.h"
#include "tunnel-management/TunnelFixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class StatusUITest : public testing::TunnelFixture {
protected:
    std::shared_ptr<StatusMenu> menu;
    std::shared_ptr<StatusItemController> item;
    std::shared_ptr<TunnelsTracker> tracker;
    std::shared_ptr<TunnelNotifications> notifications;
    // Hook calls in the order they happened. Tests compare the whole vector, and they clear it
    // between phases.
    Strings events;
    // Passed to the tracker by address. Tests read vpnFlag from it to see what a connection did.
    ProcessState state;
    // The provider's figures as the notifications read them, and the wall clock.
    std::optional<TunnelStatsRecord> figures;
    // A fixed starting instant. Tests move it forward to age a handshake past the limit.
    std::chrono::system_clock::time_point wallNow{std::chrono::hours(500000)};

    void SetUp() override {
        // The five icons the status item switches between are written before load(), so every
        // image name the tests check has a file in the bundle.
        auto images = tp.bundleRoot() / "Contents" / "Resources" / "images";
        std::filesystem::create_directories(images);
        for (auto name : {"StatusBarIcon", "StatusBarIconDimmed", "StatusBarIconDot1", "StatusBarIconDot2",
                          "StatusBarIconDot3"})
            std::ofstream(images / (std::string(name) + ".png")) << "png";
        load();
    }
    // The order of construction matters. notifications is created before the tracker because the
    // tracker can report a current tunnel while it is being created, and currentTunnelChanged
    // passes that straight on to notifications.
    void track() {
        TunnelsTrackerHooks hooks;
        hooks.main = tp.queues->main();
        hooks.bundle = tp.platform.bundle;
        hooks.standardDefaults = tp.platform.standardDefaults;
        hooks.state = &state;
        // onPresented runs at once, so any code waiting for the alert to be shown carries on in
        // the same queue turn.
        hooks.presentAlert = [this](const AlertText& alert, std::function<void()> onPresented) {
            events.push_back("alert " + alert.title);
            if (onPresented) onPresented();
        };
        hooks.openNetworkSettings = [this] { events.push_back("settings"); };
        hooks.disconnectTunnels = [this] { events.push_back("disconnect"); };
        hooks.startPeriodicCheck = [this] { events.push_back("periodic check"); };
        hooks.updatePage = [this] { events.push_back("update page"); };
        hooks.currentTunnelChanged = [this](const std::shared_ptr<TunnelContainer>& t) {
            notifications->setCurrentTunnel(t);
        };
        menu = std::make_shared<StatusMenu>(manager, tp.platform.bundle);
        item = StatusItemController::create(tp.queues->main(), *tp.platform.bundle, *tp.platform.statusBar);
        // The item takes hold of the menu. The ownership check in
        // TrayShowsTheMenuAndItsPicksReachTheDelegates depends on this.
        item->setMenu(menu);
        notifications = std::make_shared<TunnelNotifications>(
            tp.platform.desktopNotifier, tp.platform.bundle, manager->busyTunnel(),
            [this](const TunnelContainer&) { return figures; }, [this] { return wallNow; });
        tracker = TunnelsTracker::create(manager, std::move(hooks));
        tracker->setStatusMenu(menu);
        tracker->setStatusItemController(item);
    }
    std::string statusLine() const { return menu->statusMenuItem().title; }
    // Valid only because the fixture's platform provides headless status items and notifiers. The
    // same holds for shown() below.
    HeadlessStatusItem& tray() const { return static_cast<HeadlessStatusItem&>(*item->statusItem()); }
    const std::vector<DesktopNotification>& shown() const {
        return static_cast<HeadlessNotifier&>(*tp.platform.desktopNotifier).shown();
    }
};

TEST_F(StatusUITest, MenuHasItsSevenItemsInOrder) {
    track();
    struct Expected {
        const char* title;
        StatusMenuItem::Action action;
        bool enabled, hidden, separator;
    } expected[] = {
        {"macStatus (tunnelStatusInactive)", StatusMenuItem::Action::none, false, false, false},
        {"", StatusMenuItem::Action::none, false, true, false},
        {"", StatusMenuItem::Action::none, true, false, true},
        {"macMenuManageTunnels", StatusMenuItem::Action::manageTunnels, true, false, false},
        {"", StatusMenuItem::Action::none, true, false, true},
        {"macMenuAbout", StatusMenuItem::Action::about, true, false, false},
        {"macMenuQuit", StatusMenuItem::Action::quit, true, false, false},
    };
    ASSERT_EQ(menu->items().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& it = menu->items()[i];
        EXPECT_EQ(it.title, expected[i].title) << i;
        EXPECT_EQ(it.action, expected[i].action) << i;
        EXPECT_EQ(it.enabled, expected[i].enabled) << i;
        EXPECT_EQ(it.hidden, expected[i].hidden) << i;
        EXPECT_EQ(it.separator, expected[i].separator) << i;
    }
    EXPECT_EQ(menu->title(), "macMenuTitle");

    struct Window final : StatusMenuWindowDelegate {
        int shown = 0;
        void showManageTunnelsWindow() override { ++shown; }
    };
    auto window = std::make_shared<Window>();
    // No window delegate is set yet, so this click reaches nobody. Only the click after
    // setWindowDelegate counts, which is why shown ends at 1.
    menu->manageTunnelsClicked();
    menu->setWindowDelegate(window);
    menu->manageTunnelsClicked();
    EXPECT_EQ(window->shown, 1);
}

TEST_F(StatusUITest, StatusLineKeyForEveryStatus) {
    track();
    auto t = add("quilvex");
    std::pair<TunnelStatus, const char*> cases[] = {
        {TunnelStatus::inactive, "tunnelStatusInactive"},       {TunnelStatus::activating, "tunnelStatusActivating"},
        {TunnelStatus::active, "tunnelStatusActive"},           {TunnelStatus::deactivating, "tunnelStatusDeactivating"},
        {TunnelStatus::reasserting, "tunnelStatusReasserting"}, {TunnelStatus::restarting, "tunnelStatusRestarting"},
        {TunnelStatus::waiting, "tunnelStatusWaiting"}};
    for (auto [status, key] : cases) {
        t->setStatus(status);
        menu->setCurrentTunnel(t);
        EXPECT_EQ(statusLine(), std::string("macStatus (") + key + ")");
        // The networks line stays hidden whatever the tunnel's status.
        EXPECT_TRUE(menu->networksMenuItem().hidden);
    }
}

TEST_F(StatusUITest, AConnectedTunnelsStatusLineTellsItsLatestHandshake) {
    track();
    auto t = add("quilvex");
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    std::optional<TunnelStatsRecord> stats;
    // Both lambdas capture by reference, so changing stats or now changes what the next render
    // shows.
    menu->setStatsReader([&](const TunnelContainer&) { return stats; }, [&] { return now; });
    struct Case {
        TunnelStatus status;
        std::optional<TunnelStatsRecord> stats;
        std::string line;
    } cases[] = {
        {TunnelStatus::active, std::nullopt, "macStatus (tunnelStatusActive)"},
        // Up but carrying nothing before the first handshake: still connecting.
        {TunnelStatus::active, TunnelStatsRecord{}, "macStatus (tunnelStatusActivating) \u00b7 tunnelNoHandshakeYet"},
        {TunnelStatus::active, TunnelStatsRecord{now - std::chrono::seconds(12), 1, 2},
         "macStatus (tunnelStatusActive) \u00b7 tunnelHandshakeSecondsAgo (12)"},
        {TunnelStatus::active, TunnelStatsRecord{now - std::chrono::seconds(190), 1, 2},
         "macStatus (tunnelStatusActive) \u00b7 tunnelHandshakeMinutesAgo (3)"},
        {TunnelStatus::active, TunnelStatsRecord{now - std::chrono::hours(5), 1, 2},
         "macStatus (tunnelStatusActive) \u00b7 tunnelHandshakeHoursAgo (5)"},
        {TunnelStatus::active, TunnelStatsRecord{now + std::chrono::seconds(30), 1, 2},  // a clock stepped back
         "macStatus (tunnelStatusActive) \u00b7 tunnelHandshakeSecondsAgo (0)"},
        {TunnelStatus::deactivating, TunnelStatsRecord{now, 1, 2}, "macStatus (tunnelStatusDeactivating)"},
    };
    // Each case renders anew through setCurrentTunnel. Ages are shown in whole units: 190 s shows
    // as 3 minutes, 5 h as 5 hours, and a handshake 30 s in the future as 0 seconds rather than a
    // negative age.
    for (const auto& c : cases) {
        t->setStatus(c.status);
        stats = c.stats;
        menu->setCurrentTunnel(t);
        EXPECT_EQ(statusLine(), c.line);
    }
    // The line ages as the owner refreshes it.
    t->setStatus(TunnelStatus::active);
    stats = TunnelStatsRecord{now - std::chrono::seconds(12), 1, 2};
    menu->setCurrentTunnel(t);
    // The handshake was 12 s old. Five more seconds and a refresh make the line read 17.
    now += std::chrono::seconds(5);
    menu->refreshStatusLine();
    EXPECT_EQ(statusLine(), "macStatus (tunnelStatusActive) \u00b7 tunnelHandshakeSecondsAgo (17)");
    // The tray's first entry is the status line, so it receives the refreshed text as well.
    EXPECT_EQ(tray().entries().front().title, statusLine());

    // A server that went silent: the line keeps saying so after the switch-off, until the next connect.
    menu->setServerLost();
    EXPECT_EQ(statusLine(), "macStatus (tunnelStatusActive) \u00b7 tunnelServerLost");
    t->setStatus(TunnelStatus::inactive);
    menu->setCurrentTunnel(t);
    EXPECT_EQ(statusLine(), "macStatus (tunnelStatusInactive) \u00b7 tunnelServerLost");
    // Activating clears the lost mark. Without the active status there is no handshake part
    // either, so only the status key remains.
    t->setStatus(TunnelStatus::activating);
    menu->setCurrentTunnel(t);
    EXPECT_EQ(statusLine(), "macStatus (tunnelStatusActivating)");
}

TEST_F(StatusUITest, IconGoesFromDimmedThroughTheAnimationToBright) {
    track();
    EXPECT_EQ(item->image(), "StatusBarIconDimmed") << "no tunnel";
    auto t = add("quilvex");
    EXPECT_EQ(item->image(), "StatusBarIconDimmed");

    setStatus(t, VpnStatus::connecting);
    EXPECT_EQ(tracker->currentTunnel(), t);
    EXPECT_TRUE(item->isAnimating());
    Strings frames;
    for (int i = 0; i < 4; ++i) {
        // Each 300 ms step shows one frame. Four steps give Dot1, Dot2, Dot3 and then Dot1 again,
        // so the cycle has three frames.
        tp.queues->advance(300ms);
        frames.push_back(item->image());
        EXPECT_EQ(tray().image(), item->imageFile()) << "every frame reaches the tray";
    }
    EXPECT_EQ(frames, (Strings{"StatusBarIconDot1", "StatusBarIconDot2", "StatusBarIconDot3", "StatusBarIconDot1"}));

    setStatus(t, VpnStatus::connected);
    EXPECT_FALSE(item->isAnimating());
    // Stopping the animation also rewinds its frame index, so the next animation starts from the
    // first dot.
    EXPECT_EQ(item->animationImageIndex(), 0);
    EXPECT_EQ(item->image(), "StatusBarIcon");
    EXPECT_EQ(tray().image(), item->imageFile());
    EXPECT_EQ(statusLine(), "macStatus (tunnelStatusActive)");
    // Advancing time after the stop shows that no frame timer is still pending.
    tp.queues->advance(1s);
    EXPECT_EQ(item->image(), "StatusBarIcon") << "no frame after the stop";
}

TEST_F(StatusUITest, CurrentTunnelFollowsTheBusyOne) {
    auto a = add("a");
    auto b = add("b");
    setStatus(a, VpnStatus::connected);
    // track() runs after a is connected, so the tracker picks a up as the busy tunnel while it is
    // being created.
    track();
    EXPECT_EQ(tracker->currentTunnel(), a) << "the busy tunnel at creation";

    b->setStatus(TunnelStatus::waiting);
    EXPECT_EQ(tracker->currentTunnel(), b) << "waiting is neither inactive nor deactivating";
    EXPECT_TRUE(item->isAnimating());

    // When the current tunnel goes inactive, the tracker falls back to the tunnel that is still
    // busy, rather than to none.
    b->setStatus(TunnelStatus::inactive);
    EXPECT_EQ(tracker->currentTunnel(), a) << "the current one went down while another is busy";
    EXPECT_EQ(item->image(), "StatusBarIcon");
    a->setStatus(TunnelStatus::inactive);
    EXPECT_EQ(tracker->currentTunnel(), nullptr);
    EXPECT_EQ(item->image(), "StatusBarIconDimmed");
    EXPECT_EQ(statusLine(), "macStatus (tunnelStatusInactive)");
}

TEST_F(StatusUITest, ActivationSuccessSetsTheFlagStartsTheCheckAndUpdatesThePageLater) {
    track();
    auto t = add("quilvex");
    manager->startActivation(t);
    tp.queues->runUntilIdle();
    setStatus(t, VpnStatus::connected);
    EXPECT_TRUE(state.vpnFlag.load());
    EXPECT_TRUE(tp.platform.standardDefaults->boolValue(kVPNFlagKey));
    EXPECT_EQ(events, Strings{"periodic check"});
    // The page update comes 500 ms after the connection: at 499 ms it has not happened, and 1 ms
    // later it has.
    tp.queues->advance(499ms);
    EXPECT_EQ(events, Strings{"periodic check"});
    tp.queues->advance(1ms);
    EXPECT_EQ(events, (Strings{"periodic check", "update page"}));
}

TEST_F(StatusUITest, ActivationFailureAlertsOpensTheSettingsAndDisconnects) {
    track();
    auto t = add("quilvex");
    // The failure handling is posted to the main queue, so nothing has happened until the queue
    // runs.
    tracker->activationFailed(t, ActivationFailure{});
    EXPECT_TRUE(events.empty()) << "all of it on the main queue";
    tp.queues->runUntilIdle();
    auto generic = ActivationFailure{}.alertText(*tp.platform.bundle);
    EXPECT_EQ(events, (Strings{"alert " + generic.title, "settings", "disconnect"}));

    events.clear();
    // A failed attempt uses a separate path from a failed activation: it produces the alert only,
    // with no settings and no disconnect.
    tracker->activationAttemptFailed(t, ActivationAttemptError{ActivationAttemptError::Kind::tunnelNotInactive, {}});
    tp.queues->runUntilIdle();
    auto attempt = ActivationAttemptError{ActivationAttemptError::Kind::tunnelNotInactive, {}}.alertText(*tp.platform.bundle);
    EXPECT_EQ(events, Strings{"alert " + attempt.title}) << "an attempt that could not start only explains";
}

TEST_F(StatusUITest, TrayShowsTheMenuAndItsPicksReachTheDelegates) {
    track();
    EXPECT_EQ(tray().menuTitle(), "macMenuTitle");
    EXPECT_EQ(tray().entries(), menu->entries());
    auto t = add("quilvex");
    setStatus(t, VpnStatus::connected);
    EXPECT_EQ(tray().entries()[0].title, "macStatus (tunnelStatusActive)") << "the status line follows";

    struct Delegate final : StatusMenuWindowDelegate, StatusMenuApplicationDelegate {
        Strings calls;
        void showManageTunnelsWindow() override { calls.push_back("window"); }
        void aboutClicked() override { calls.push_back("about"); }
        void quit() override { calls.push_back("quit"); }
    };
    auto delegate = std::make_shared<Delegate>();
    menu->setWindowDelegate(delegate);
    menu->setApplicationDelegate(delegate);
    // Picks are made by action name. An empty name matches no action, so that pick returns false.
    for (auto action : {"manageTunnelsClicked", "aboutClicked", "quit"}) EXPECT_TRUE(tray().pick(action)) << action;
    EXPECT_FALSE(tray().pick("")) << "the status line and the hidden line cannot be picked";
    EXPECT_EQ(delegate->calls, (Strings{"window", "about", "quit"}));

    // The item holds the menu; the menu's handler does not hold the item's menu back.
    std::weak_ptr<StatusMenu> weakMenu = menu;
    menu.reset();
    tracker.reset();
    EXPECT_FALSE(weakMenu.expired());
    item.reset();
    EXPECT_TRUE(weakMenu.expired());
}

using N = DesktopNotification;
// Expected notifications are compared by value with what the headless notifier recorded, in order.
const N kConnected{"tunnel", "notifyTunnelConnectedTitle", "notifyTunnelConnectedMsg"};
const N kDisconnected{"tunnel", "notifyTunnelDisconnectedTitle", "notifyTunnelDisconnectedMsg"};
const N kLost{"tunnel", "notifyTunnelLostTitle", "notifyTunnelLostMsg"};

// "Connected" is told at the first completed handshake, not when the tunnel comes up.
TEST_F(StatusUITest, NotificationsWhenTheTunnelFirstCarriesAndWhenItGoesDown) {
    track();
    auto t = add("quilvex");
    const TunnelStatsRecord noHandshake{}, handshake{wallNow, 1, 2};
    struct Step {
        TunnelStatus status;
        std::optional<TunnelStatsRecord> figures;
        std::vector<N> shown;  // all shown so far
    } steps[] = {
        {TunnelStatus::activating, std::nullopt, {}},
        {TunnelStatus::inactive, std::nullopt, {}},  // failed before it was ever up: the alert explains
        {TunnelStatus::activating, std::nullopt, {}},
        {TunnelStatus::active, std::nullopt, {}},  // up, no figures yet
        {TunnelStatus::active, noHandshake, {}},   // up, the server has not answered
        {TunnelStatus::active, handshake, {kConnected}},
        {TunnelStatus::reasserting, handshake, {kConnected}},
        {TunnelStatus::active, handshake, {kConnected}},  // back up after reconnecting is no news
        {TunnelStatus::deactivating, handshake, {kConnected}},
        {TunnelStatus::inactive, std::nullopt, {kConnected, kDisconnected}},
        // A tunnel that never carried goes down without a word (the connection check's alert speaks).
        {TunnelStatus::activating, std::nullopt, {kConnected, kDisconnected}},
        {TunnelStatus::active, noHandshake, {kConnected, kDisconnected}},
        {TunnelStatus::inactive, std::nullopt, {kConnected, kDisconnected}},
    };
    // figures is set before the status change, so whatever the status change sets off reads this
    // step's figures. Each step checks every notification shown so far, not just the new one.
    for (const auto& step : steps) {
        figures = step.figures;
        t->setStatus(step.status);
        // None of these steps leaves the handshake stale for too long, so refresh never reports a
        // loss here.
        EXPECT_FALSE(notifications->refresh());
        EXPECT_EQ(shown(), step.shown) << static_cast<int>(step.status);
    }
}

// Without a handshake for longer than a session may live the tunnel carries nothing: the owner
// is told once, and the user hears of the loss once, not of the disconnect that follows.
TEST_F(StatusUITest, ATunnelWithoutAHandshakeForLongerThanASessionLivesIsLost) {
    track();
    auto t = add("quilvex");
    struct Case {
        bool answered;
        std::vector<N> shownBefore;
    } cases[] = {
        {true, {kConnected}},  // the server answered, then went silent
        {false, {}},           // the server never answered
    };
    std::vector<N> all;
    for (const auto& c : cases) {
        // Both cases run on the one tunnel in sequence, so all accumulates across them. An empty
        // record stands for a server that never answered.
        figures = c.answered ? TunnelStatsRecord{wallNow, 1, 2} : TunnelStatsRecord{};
        t->setStatus(TunnelStatus::activating);
        t->setStatus(TunnelStatus::active);
        all.insert(all.end(), c.shownBefore.begin(), c.shownBefore.end());
        // The limit is inclusive. At exactly kRejectAfterTime the session still counts as alive,
        // and one second more makes refresh report the loss.
        wallNow += TunnelNotifications::kRejectAfterTime;
        EXPECT_FALSE(notifications->refresh()) << "a session may live this long";
        EXPECT_EQ(shown(), all);
        wallNow += std::chrono::seconds(1);
        EXPECT_TRUE(notifications->refresh());
        // After the owner has been told of the loss, refresh stays false, so the loss is reported
        // once.
        notifications->serverLost();
        EXPECT_FALSE(notifications->refresh()) << "told once";
        t->setStatus(TunnelStatus::inactive);
        // Going down after a loss shows the lost notice instead of the disconnected one.
        all.push_back(kLost);
        EXPECT_EQ(shown(), all);
    }
}

TEST_F(StatusUITest, ATunnelAlreadyUpAtStartIsNoNews) {
    auto t = add("quilvex");
    // The tunnel is already connected before track() runs, so the tracker starts with it up. A
    // later reconnection is not news, but going down is.
    setStatus(t, VpnStatus::connected);
    track();
    t->setStatus(TunnelStatus::reasserting);
    t->setStatus(TunnelStatus::active);
    EXPECT_TRUE(shown().empty());
    t->setStatus(TunnelStatus::inactive);
    EXPECT_EQ(shown().size(), 1u) << "going down is";
}

}  // namespace
}  // namespace quilvex

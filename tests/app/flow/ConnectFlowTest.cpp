#include "app/StatusItemController.h"
#include "app/TunnelsTracker.h"
#include "diagnostics/connmon/ConnMon.h"
#include "fakes/LoopbackListener.h"
#include "tunnel-config/keys/Keys.h"
#include "web/bridge/BridgeHarness.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The page drives the client as the service's site does; everything between the page and the
// VPN layer is the production code, wired as the application wires it.
class ConnectFlowTest : public ::testing::Test {
protected:
    testing::BridgeHarness h;
    testing::LoopbackListener tunnelServer;
    std::shared_ptr<ConnMon> monitor;
    std::shared_ptr<StatusItemController> item;
    std::shared_ptr<TunnelsTracker> tracker;
    Strings events;

    void SetUp() override {
        auto images = h.tp.bundleRoot() / "Contents" / "Resources" / "images";
        std::filesystem::create_directories(images);
        for (auto name : {"StatusBarIcon", "StatusBarIconDimmed", "StatusBarIconDot1", "StatusBarIconDot2",
                          "StatusBarIconDot3"})
            std::ofstream(images / (std::string(name) + ".png")) << "png";
        h.setConnected(true);
        h.addresses["srv.dns.test"] = "127.0.0.1";
        auto controller = [this] { return h.context().sharedWebViewController(); };

        monitor = ConnMon::create(h.tp.queues, *h.network, tunnelServer.port());
        ConnMonHooks m;
        m.numberOfTunnels = [this] { return h.manager->numberOfTunnels(); };
        m.monitoredTunnelIsDown = [this] {
            auto t = h.manager->tunnelNamed("quilvex");
            return t && (t->status() == TunnelStatus::inactive || t->status() == TunnelStatus::deactivating);
        };
        m.monitoredEndpointHost = [this]() -> std::optional<std::string> {
            auto c = h.stored();
            if (!c || c->peers().empty() || !c->peers()[0].endpoint) return std::nullopt;
            return c->peers()[0].endpoint->hostText();
        };
        m.disconnect = [controller] { controller()->disconnectTunnels(); };
        m.presentAlert = [this](const std::string& t, const std::string&) { events.push_back("alert " + t); };
        monitor->setHooks(std::move(m));
        h.env->startPostActivationCheck = [this] { monitor->postActivationMon(false); };
        h.env->stopConnectionMonitor = [this] { monitor->networkFailureMon(true); };

        TunnelsTrackerHooks t;
        t.main = h.tp.queues->main();
        t.bundle = h.tp.platform.bundle;
        t.standardDefaults = h.tp.platform.standardDefaults;
        t.state = &h.state;
        t.presentAlert = [this](const AlertText& a, std::function<void()> onPresented) {
            events.push_back("alert " + a.title);
            if (onPresented) onPresented();
        };
        t.openNetworkSettings = [this] { events.push_back("settings"); };
        t.disconnectTunnels = [controller] { controller()->disconnectTunnels(); };
        t.startPeriodicCheck = [this] { monitor->networkFailureMon(false); };
        t.updatePage = [controller] { controller()->evaluateJavaScript("update_country_disp()"); };
        item = StatusItemController::create(h.tp.queues->main(), *h.tp.platform.bundle, *h.tp.platform.statusBar);
        tracker = TunnelsTracker::create(h.manager, std::move(t));
        tracker->setStatusItemController(item);
    }
    void TearDown() override {
        monitor->networkFailureMon(true);
        tracker.reset();
        h.finish();
        monitor.reset();
        h.tp.queues->advance(std::chrono::minutes(1));
    }
    void connect() {
        h.post("addTunnelConf", R"({"privateKey":")" + PrivateKey::generate().base64Text() +
                                    R"(","address":"10.7.0.2/32","publicKey":")" +
                                    PrivateKey::generate().derivedPublicKey().base64Text() +
                                    R"(","endpoint":"srv:51820"})");
    }
    std::shared_ptr<TunnelContainer> tunnel() { return h.manager->tunnelNamed("quilvex"); }
    void provider(VpnStatus s) {
        h.vpn->setStatus(tunnel()->tunnelProvider()->identifier(), s);
        h.tp.queues->runUntilIdle();
    }
    // Lets the probe's loopback socket finish while the queues run.
    void settle(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        (void)h.pumpUntil(done, limit);
    }
};

TEST_F(ConnectFlowTest, LoginConnectAndDisconnectFromThePage) {
    h.post("storeCookie", R"({"name":"wordpress_logged_in_1","value":"u","expires":"","path":"/","secure":"TRUE",
                              "domain":"svc.test"})");
    EXPECT_EQ(h.env->cookies->cookieHeader("https://svc.test/"), "wordpress_logged_in_1=u");

    connect();
    ASSERT_TRUE(tunnel());
    EXPECT_EQ(h.stored()->peers()[0].endpoint->toText(), "127.0.0.1:51820");
    EXPECT_EQ(tunnel()->status(), TunnelStatus::activating);
    EXPECT_TRUE(item->isAnimating());
    h.takeScripts();

    provider(VpnStatus::connected);
    EXPECT_TRUE(h.state.vpnFlag.load());
    EXPECT_EQ(item->image(), "StatusBarIcon");
    EXPECT_TRUE(monitor->isPeriodicMonitorRunning());
    h.tp.queues->advance(500ms);
    EXPECT_EQ(h.takeScripts(), Strings{"update_country_disp()"});

    // The tunnel server answers: the check after activation leaves the tunnel up.
    h.tp.queues->advance(1500ms);
    settle([] { return false; }, 300ms);
    EXPECT_EQ(tunnel()->status(), TunnelStatus::active);

    h.post("discClicked");
    EXPECT_EQ(tunnel()->status(), TunnelStatus::deactivating);
    provider(VpnStatus::disconnected);
    EXPECT_EQ(tunnel()->status(), TunnelStatus::inactive);
    EXPECT_FALSE(h.state.vpnFlag.load());
    EXPECT_FALSE(monitor->isPeriodicMonitorRunning());
    EXPECT_EQ(item->image(), "StatusBarIconDimmed");
    EXPECT_TRUE(events.empty());
}

TEST_F(ConnectFlowTest, AFailedActivationAlertsGuidesAndDisconnects) {
    connect();
    h.takeScripts();
    provider(VpnStatus::disconnected);
    EXPECT_EQ(events, (Strings{"alert " + ActivationFailure{}.alertText(*h.tp.platform.bundle).title, "settings"}));
    EXPECT_FALSE(h.state.vpnFlag.load());
    EXPECT_EQ(h.takeScripts(), (Strings{"locationDispTransion();", "op_click_disconn();"}));
}

TEST_F(ConnectFlowTest, TheMonitorDisconnectsWhenTheTunnelServerStopsAnswering) {
    connect();
    provider(VpnStatus::connected);
    tunnelServer.close();
    h.tp.queues->advance(2s);
    settle([&] { return !events.empty(); });
    EXPECT_EQ(events, Strings{"alert connMonTitle1"});
    EXPECT_EQ(tunnel()->status(), TunnelStatus::deactivating);
    EXPECT_FALSE(h.state.vpnFlag.load());

}

TEST_F(ConnectFlowTest, ThePeriodicCheckNoticesATunnelThatWentDownBehindTheClientsBack) {
    connect();
    provider(VpnStatus::connected);
    h.tp.queues->advance(2s);
    settle([] { return false; }, 300ms);
    ASSERT_TRUE(h.state.vpnFlag.load()) << "the tunnel server answered";
    provider(VpnStatus::disconnected);
    EXPECT_TRUE(h.state.vpnFlag.load());
    h.tp.queues->advance(20s);
    EXPECT_FALSE(h.state.vpnFlag.load());
    EXPECT_FALSE(monitor->isPeriodicMonitorRunning());
    EXPECT_TRUE(events.empty()) << "no alert for the periodic check";
}

}  // namespace
}  // namespace quilvex

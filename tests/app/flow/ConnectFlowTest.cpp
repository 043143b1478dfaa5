/*
 * Runs the connect and disconnect flow end to end. Page messages are posted through
 * FrontEndsHarness into the production front ends, and a TunnelsManager works over a
 * ScriptedVpnService whose provider status the test sets directly. A loopback listener plays the
 * tunnel server that the connection checks probe, and closing it makes the probes fail. SetUp
 * marks the network as connected, maps the endpoint's resolver name, loads the manager on the
 * queues and hands it to the harness. TearDown finishes the harness before the manager is dropped.
 */
#include "FrontEndsHarness.h"

#include "app/StatusItemController.h"
#include "diagnostics/connmon/ConnMon.h"
#include "fakes/LoopbackListener.h"
#include "fakes/MemorySecretStore.h"
#include "fakes/ScriptedVpnService.h"
#include "tunnel-config/keys/Keys.h"
#include "tunnel-management/TunnelsManager.h"
#include "web/cookies/CookieStore.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct AnsweringRegistration final : ProviderRegistration {
    // Answers success synchronously, so provider registration never holds up loading.
    void registerWithProvider(std::function<void(std::string)> completion) override { completion("success"); }
};

// The page drives the client as the service's site does; everything between the page and the
// VPN layer is the production code, wired by the program's own front-end wiring.
class ConnectFlowTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so this listener must come before h, which is
    // built with its port.
    testing::LoopbackListener tunnelServer;
    testing::FrontEndsHarness h{tunnelServer.port()};
    // Declared after h because it is built from h's queues and notifications.
    std::shared_ptr<testing::ScriptedVpnService> vpn =
        std::make_shared<testing::ScriptedVpnService>(h.tp.queues->main(), h.tp.platform.notifications);
    std::shared_ptr<TunnelsManager> manager;

    void SetUp() override {
        auto images = h.tp.bundleRoot() / "Contents" / "Resources" / "images";
        std::filesystem::create_directories(images);
        for (auto name : {"StatusBarIcon", "StatusBarIconDimmed", "StatusBarIconDot1", "StatusBarIconDot2",
                          "StatusBarIconDot3"})
            std::ofstream(images / (std::string(name) + ".png")) << "png";
        // The network is satisfied before anything loads, so the front ends start out online.
        h.setConnected(true);
        h.addresses["srv.dns.test"] = "127.0.0.1";

        auto e = std::make_shared<TunnelEnvironment>();
        e->vpn = vpn;
        e->notifications = h.tp.platform.notifications;
        e->main = h.tp.queues->main();
        e->random = h.tp.platform.random;
        e->bundle = h.tp.platform.bundle;
        e->appGroupContainer = h.tp.platform.appGroupContainer;
        e->adapter = std::make_shared<ProviderProtocolAdapter>(
            Keychain(std::make_shared<testing::MemorySecretStore>(), h.tp.platform));
        e->registration = std::make_shared<AnsweringRegistration>();
        // The completion runs only when the queues are drained below. std::get throws if the load
        // delivered an error instead of a manager.
        TunnelsManager::load(e, [this](TunnelsManager::LoadResult r) {
            manager = std::get<std::shared_ptr<TunnelsManager>>(r);
        });
        h.tp.queues->runUntilIdle();
        ASSERT_TRUE(manager);
        h.tunnelsLoaded(manager);
    }
    void TearDown() override {
        // The front ends are finished before the manager is released, and the queues are drained
        // last so any work still posted can run.
        h.finish();
        manager.reset();
        h.tp.queues->runUntilIdle();
    }
    void connect() {
        // Each call generates new key pairs. The resulting tunnel is found by the name "quilvex"
        // in tunnel().
        h.post("addTunnelConf", R"({"privateKey":")" + PrivateKey::generate().base64Text() +
                                    R"(","address":"10.7.0.2/32","publicKey":")" +
                                    PrivateKey::generate().derivedPublicKey().base64Text() +
                                    R"(","endpoint":"srv:51820"})");
    }
    std::shared_ptr<TunnelContainer> tunnel() { return manager->tunnelNamed("quilvex"); }
    std::optional<TunnelConfiguration> stored() {
        auto t = tunnel();
        // Empty when no tunnel named "quilvex" exists yet.
        return t ? manager->storedConfiguration(*t) : std::nullopt;
    }
    const StatusItemController& item() { return *h.frontEnds.tunnel->statusItemController(); }
    ConnMon& monitor() { return *h.frontEnds.tunnel->monitor(); }
    void provider(VpnStatus s) {
        // The status is addressed by the tunnel's provider identifier. Draining the queues lets
        // every observer react before the test checks.
        vpn->setStatus(tunnel()->tunnelProvider()->identifier(), s);
        h.tp.queues->runUntilIdle();
    }
    // Lets the probe's loopback socket finish while the queues run.
    void settle(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        (void)h.pumpUntil(done, limit);
    }
};

TEST_F(ConnectFlowTest, LoginConnectAndDisconnectFromThePage) {
    h.post("storeCookie", R"({"name":"wordpress_logged_in_1","value":"u","expires":"Fri, 01 Jan 2100 00:00:00 GMT",
                              "path":"/","secure":"TRUE","domain":"svc.test"})");
    // The page's cookie is in the process's cookie store, kept in the user's data folder.
    EXPECT_EQ(CookieStore(CookieStore::defaultFile(h.tp.platform.locations.dataDir), h.tp.clock)
                  .cookieHeader("https://svc.test/"),
              "wordpress_logged_in_1=u");

    connect();
    ASSERT_TRUE(tunnel());
    EXPECT_EQ(stored()->peers()[0].endpoint->toText(), "127.0.0.1:51820");
    EXPECT_EQ(tunnel()->status(), TunnelStatus::activating);
    EXPECT_TRUE(item().isAnimating());
    // Discards the scripts connecting produced, so the next check sees only the ones that follow.
    h.takeScripts();

    provider(VpnStatus::connected);
    EXPECT_TRUE(h.state.vpnFlag.load());
    EXPECT_EQ(item().image(), "StatusBarIcon");
    EXPECT_TRUE(monitor().isPeriodicMonitorRunning());
    // The page update fires 500 ms after the connection, as a single script.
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
    EXPECT_FALSE(monitor().isPeriodicMonitorRunning());
    EXPECT_EQ(item().image(), "StatusBarIconDimmed");
    EXPECT_TRUE(h.alertTitles().empty());
}

TEST_F(ConnectFlowTest, AFailedActivationAlertsGuidesAndDisconnects) {
    connect();
    h.takeScripts();
    // The provider drops straight from connecting, which the tracker treats as a failed
    // activation.
    provider(VpnStatus::disconnected);
    EXPECT_EQ(h.alertTitles(), Strings{ActivationFailure{}.alertText(*h.tp.platform.bundle).title});
    EXPECT_EQ(h.networkSettingsOpened, 1);
    EXPECT_FALSE(h.state.vpnFlag.load());
    EXPECT_EQ(h.takeScripts(), (Strings{"locationDispTransion();", "op_click_disconn();"}));
}

TEST_F(ConnectFlowTest, TheMonitorDisconnectsWhenTheTunnelServerStopsAnswering) {
    connect();
    provider(VpnStatus::connected);
    // With the listener closed, the probe due 2 s after connection fails. settle() then waits up
    // to 5 s for the alert.
    tunnelServer.close();
    h.tp.queues->advance(2s);
    settle([&] { return !h.alertTitles().empty(); });
    EXPECT_EQ(h.alertTitles(), Strings{h.tp.platform.bundle->localizedString(ConnMon::kAlertTitleKey)});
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
    // The flag survives the provider dropping behind the client's back. Only a periodic check
    // within the next 20 s clears it.
    EXPECT_TRUE(h.state.vpnFlag.load());
    h.tp.queues->advance(20s);
    EXPECT_FALSE(h.state.vpnFlag.load());
    EXPECT_FALSE(monitor().isPeriodicMonitorRunning());
    EXPECT_TRUE(h.alertTitles().empty()) << "no alert for the periodic check";
}

}  // namespace
}  // namespace quilvex

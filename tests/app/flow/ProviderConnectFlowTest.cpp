// The connect path from the page through the real Linux VPN layer: the stand-in provider of the
// built bundle runs as its own process, its configuration text goes through the real secret
// store (scripts/with-session.sh gives the run its own), all in temporary XDG folders.
#include "FrontEndsHarness.h"

#include "app/StatusItemController.h"
#include "fakes/LoopbackListener.h"
#include "fakes/TempDir.h"
#include "platform/Files.h"
#include "platform/LibsecretSecretStore.h"
#include "platform/LinuxVpnService.h"
#include "platform/ProviderStatusFile.h"
#include "platform/UnixSocket.h"
#include <unistd.h>
#include "tunnel-config/keychain/Keychain.h"
#include "tunnel-config/keys/Keys.h"
#include "tunnel-management/TunnelEnvironment.h"
#include "tunnel-management/TunnelsManager.h"
#include "web/cookies/CookieStore.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace quilvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const fs::path kApp = QUILVEX_APP_DIR;

class ProviderConnectFlowTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path config = dir / "config", data = dir / "data", runtime = dir / "run";
    testing::LoopbackListener tunnelServer;
    std::unique_ptr<testing::FrontEndsHarness> h;
    std::shared_ptr<LinuxVpnService> vpn;
    std::shared_ptr<TunnelsManager> manager;
    std::optional<Keychain> keychain;

    void SetUp() override {
        // The provider makes a real TUN device and serves only the bundle's own programs: this
        // test program plays the client through the test builds' hook.
#ifndef QUILVEX_TEST_HOOKS
        GTEST_SKIP() << "built without QUILVEX_TEST_HOOKS: the provider would not take this program as its client";
#endif
        if (::geteuid() != 0) GTEST_SKIP() << "the provider needs CAP_NET_ADMIN (root) for its TUN device";
        ::setenv("QUILVEX_TEST_CLIENT", processExecutable(::getpid())->c_str(), 1);
        fs::create_directories(config);
        fs::create_directories(data);
        ASSERT_TRUE(makePrivateDirectory(runtime));
        // The provider inherits these, so it finds the client's socket, status and group folders.
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

        h = std::make_unique<testing::FrontEndsHarness>(tunnelServer.port());
        auto images = h->tp.bundleRoot() / "Contents" / "Resources" / "images";
        fs::create_directories(images);
        for (auto name : {"StatusBarIcon", "StatusBarIconDimmed", "StatusBarIconDot1", "StatusBarIconDot2",
                          "StatusBarIconDot3"})
            std::ofstream(images / (std::string(name) + ".png")) << "png";
        h->setConnected(true);
        h->addresses["srv.dns.test"] = "127.0.0.1";

        // The tunnel side as the application wires it, over the built bundle.
        Platform platform = h->tp.platform;
        platform.bundle = std::make_shared<Bundle>(kApp, "en");
        platform.locations = Locations::fromEnvironment();
        vpn = LinuxVpnService::create(LinuxVpnService::pathsFor(*platform.bundle, platform.locations),
                                      h->tp.queues->main(), platform.notifications, platform.random);
        keychain.emplace(LibsecretSecretStore::shared(), platform);
        TunnelsManager::load(TunnelEnvironment::make(platform, vpn, LibsecretSecretStore::shared()),
                             [this](TunnelsManager::LoadResult r) {
                                 manager = std::get<std::shared_ptr<TunnelsManager>>(r);
                             });
        ASSERT_TRUE(h->pumpUntil([this] { return manager != nullptr; }, 10s));
        // The front ends as the program wires them; only the VPN layer above is this test's.
        h->tunnelsLoaded(manager);
    }
    void TearDown() override {
        if (!h) return;
        // A provider left running by a failed test is stopped through its status file's pid;
        // the configuration's text leaves the session's secret store.
        if (auto t = tunnel()) {
            if (auto r = readProviderStatus(providerStatusDir(), t->tunnelProvider()->identifier()); r && r->pid > 0)
                ::kill(r->pid, SIGTERM);
            if (const auto& p = t->tunnelProvider()->protocolConfiguration; p && p->passwordReference)
                keychain->removeConfig(*p->passwordReference);
        }
        h->finish();
        manager.reset();
        h.reset();
        vpn.reset();
    }
    std::shared_ptr<TunnelContainer> tunnel() { return manager ? manager->tunnelNamed("quilvex") : nullptr; }
    // Waits for the provider process; the client's simulated time keeps pace with the real
    // time it takes, so the registration's retries towards its socket run meanwhile.
    bool reaches(TunnelStatus s) {
        return h->pumpUntil(
            [&] {
                if (tunnel() && tunnel()->status() == s) return true;
                h->tp.queues->advance(2ms);
                return false;
            },
            20s);
    }
};

TEST_F(ProviderConnectFlowTest, LoginConnectAndDisconnectThroughTheProviderProcess) {
    h->post("storeCookie", R"({"name":"wordpress_logged_in_1","value":"u","expires":"Fri, 01 Jan 2100 00:00:00 GMT",
                               "path":"/","secure":"TRUE","domain":"svc.test"})");
    EXPECT_EQ(CookieStore(CookieStore::defaultFile(h->tp.platform.locations.dataDir), h->tp.clock)
                  .cookieHeader("https://svc.test/"),
              "wordpress_logged_in_1=u");

    h->post("addTunnelConf", R"({"privateKey":")" + PrivateKey::generate().base64Text() +
                                 R"(","address":"10.7.0.2/32","publicKey":")" +
                                 PrivateKey::generate().derivedPublicKey().base64Text() +
                                 R"(","endpoint":"srv:51820"})");
    ASSERT_TRUE(h->pumpUntil([this] { return tunnel() != nullptr; }, 10s));
    auto stored = manager->storedConfiguration(*tunnel());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->peers()[0].endpoint->toText(), "127.0.0.1:51820");
    // The stored configuration references the secret-store item; the key is not on disk.
    auto file = vpn->paths().configurations / (tunnel()->tunnelProvider()->identifier() + ".json");
    ASSERT_TRUE(readFile(file)) << file;
    EXPECT_EQ(readFile(file)->find("PrivateKey"), std::string::npos);

    ASSERT_TRUE(reaches(TunnelStatus::active)) << "status " << int(tunnel()->status()) << ' '
                                               << ::testing::PrintToString(h->alertTitles());
    auto status = readProviderStatus(providerStatusDir(), tunnel()->tunnelProvider()->identifier());
    ASSERT_TRUE(status);
    EXPECT_GT(status->pid, 0);
    EXPECT_TRUE(h->state.vpnFlag.load());
    EXPECT_EQ(h->frontEnds.tunnel->statusItemController()->image(), "StatusBarIcon");
    EXPECT_TRUE(h->frontEnds.tunnel->monitor()->isPeriodicMonitorRunning());
    h->takeScripts();
    h->tp.queues->advance(500ms);
    EXPECT_EQ(h->takeScripts(), Strings{"update_country_disp()"});

    h->post("discClicked");
    ASSERT_TRUE(reaches(TunnelStatus::inactive)) << "status " << int(tunnel()->status());
    EXPECT_FALSE(h->state.vpnFlag.load());
    EXPECT_EQ(h->frontEnds.tunnel->statusItemController()->image(), "StatusBarIconDimmed");
    EXPECT_FALSE(h->frontEnds.tunnel->monitor()->isPeriodicMonitorRunning());
    EXPECT_TRUE(h->alertTitles().empty());
}

}  // namespace
}  // namespace quilvex

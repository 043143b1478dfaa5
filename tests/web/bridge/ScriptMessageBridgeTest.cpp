/*
 * Drives the script message bridge through BridgeHarness. Each test posts a named message with a
 * JSON body, as the page would. It then checks the tunnel manager, the stored configuration, the
 * cookie store, the scripts evaluated back into the page and the recorded alerts. The harness
 * fakes DNS lookups, the VPN layer and task queues that run only when a test calls runUntilIdle or
 * advance, so status changes land only at those points. takeScripts drains the scripts recorded so
 * far, which separates one message's effect from the previous one.
 */
#include "BridgeHarness.h"

#include "diagnostics/VpnFlag.h"
#include "tunnel-config/keys/Keys.h"
#include "tunnel-config/text/ConfigText.h"

#include <gtest/gtest.h>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using Strings = std::vector<std::string>;

// Builds a well-formed addTunnelConf body with freshly generated keys on every call. The endpoint
// and address are pasted in raw, which lets tests pass bad values.
std::string tunnelConf(const std::string& endpoint, const std::string& address = "10.7.0.2/32") {
    return R"({"privateKey":")" + PrivateKey::generate().base64Text() + R"(","address":")" + address +
           R"(","publicKey":")" + PrivateKey::generate().derivedPublicKey().base64Text() + R"(","endpoint":")" +
           endpoint + "\"}";
}

class ScriptMessageBridgeTest : public ::testing::Test {
protected:
    BridgeHarness h;
    void SetUp() override { h.setConnected(true); }
    void TearDown() override { h.finish(); }
    // Returns the tunnel when there is exactly one, else null, so a test can assert "one tunnel"
    // and read it in one step.
    std::shared_ptr<TunnelContainer> only() { return h.manager->numberOfTunnels() == 1 ? h.manager->tunnel(0) : nullptr; }
};

TEST_F(ScriptMessageBridgeTest, AddTunnelConfResolvesTheEndpointThenAddsAndStartsTheTunnel) {
    h.addresses["node7.dns.test"] = "198.51.100.7";
    h.post("addTunnelConf", tunnelConf("node7:51820"));
    // The lookup goes out for node7.dns.test, not for the bare node7. The resolved address then
    // replaces the host while the port 51820 is kept.
    EXPECT_EQ(h.lookups, Strings{"node7.dns.test"});
    ASSERT_TRUE(only());
    EXPECT_EQ(only()->name(), "quilvex");
    EXPECT_EQ(h.stored()->peers().at(0).endpoint->toText(), "198.51.100.7:51820");
    EXPECT_EQ(h.session(only()).starts.size(), 1u) << "started";
    // Adding also starts the tunnel: after one start and one post-activation check it is
    // activating.
    EXPECT_EQ(only()->status(), TunnelStatus::activating);
    EXPECT_EQ(h.postActivationChecks, 1);
}

TEST_F(ScriptMessageBridgeTest, AnUnresolvedEndpointIsUsedAsThePageSentIt) {
    // h.addresses has no entry here, so resolution fails and the host text goes into the
    // configuration as the page sent it.
    h.post("addTunnelConf", tunnelConf("node7:51820"));
    ASSERT_TRUE(h.stored());
    EXPECT_EQ(h.stored()->peers().at(0).endpoint->toText(), "node7:51820");
}

TEST_F(ScriptMessageBridgeTest, MalformedTunnelMessagesDoNothing) {
    auto good = tunnelConf("node7:51820");
    // A JSON string of 100000 characters, used as a private key value.
    std::string big = "\"" + std::string(100000, 'k') + "\"";
    for (const std::string& body :
         {std::string("null"), std::string("\"text\""), std::string("{}"),
          std::string(R"({"privateKey":"a","address":"b","publicKey":"c"})"),
          std::string(R"({"privateKey":1,"address":"b","publicKey":"c","endpoint":"d:1"})"),
          R"({"privateKey":)" + big + R"(,"address":"b","publicKey":"c","endpoint":"d:1"})",
          tunnelConf("no-port"),  // no ":" in the endpoint
          tunnelConf("node7:51820", "not-an-address"),  // the parser refuses the text
          good.substr(0, good.size() - 2)}) {
        // Every body in the list is refused, so the tunnel count stays at zero after each one.
        h.post("addTunnelConf", body);
        EXPECT_EQ(h.manager->numberOfTunnels(), 0u) << body.substr(0, 80);
    }
    // Refused bodies also evaluate no script in the page.
    EXPECT_TRUE(h.takeScripts().empty());
}

// A page the view was led to off the site (or any page not the service's) cannot drive the
// bridge: not the tunnel, not the cookies.
TEST_F(ScriptMessageBridgeTest, OnlyTheServicesPagesDriveTheBridge) {
    const std::string cookie = R"({"name":"n","value":"v","expires":"","path":"/","secure":"TRUE","domain":"evil.example"})";
    // Refused pages: another host, the service's own scheme on the wrong host, loopback over http,
    // and about:blank.
    for (const std::string& page : {std::string("https://evil.example/"), std::string("qlvxs://evil.example/index.php/QUILVEX/"),
                                    std::string("http://127.0.0.1:1/index.html"), std::string("about:blank")}) {
        h.webView().show(page);
        h.post("addTunnelConf", tunnelConf("node7:51820"));
        h.post("storeCookie", cookie);
        h.post("checkHasTunnel");
        EXPECT_EQ(h.manager->numberOfTunnels(), 0u) << page;
        EXPECT_TRUE(h.env->cookies->allCookies().empty()) << page;
        EXPECT_TRUE(h.takeScripts().empty()) << page;
    }
    // currentServiceHost is read when the message arrives, so the accepted page follows the host
    // held in the shared state.
    h.webView().show("qlvxs://" + h.state.currentServiceHost.load() + "/index.php/QUILVEX/");
    h.post("checkHasTunnel");
    EXPECT_EQ(h.takeScripts(), Strings{"setTunnelStatus(false);"});
}

// Each page value must be of its own kind: none may carry a line of its own into the text.
TEST_F(ScriptMessageBridgeTest, PageValuesCannotAddConfigurationLines) {
    auto key = [] { return PrivateKey::generate().base64Text(); };
    auto pub = [] { return PrivateKey::generate().derivedPublicKey().base64Text(); };
    auto body = [](const std::string& priv, const std::string& address, const std::string& publicKey,
                   const std::string& endpoint) {
        return R"({"privateKey":")" + priv + R"(","address":")" + address + R"(","publicKey":")" + publicKey +
               R"(","endpoint":")" + endpoint + "\"}";
    };
    // The escaped \n decodes to real line breaks, so each case below tries to carry a second
    // [Peer] section or an extra line into the configuration text.
    const std::string secondPeer = "\\n[Peer]\\nPublicKey=" + pub() + "\\nEndpoint=203.0.113.66:51820";
    struct Case {
        const char* what;
        std::string json;
    } cases[] = {
        {"endpoint adds a peer", body(key(), "10.7.0.2/32", pub(), "node7:51820" + secondPeer)},
        {"public key adds a peer", body(key(), "10.7.0.2/32", pub() + secondPeer, "node7:51820")},
        {"address adds a line", body(key(), "10.7.0.2/32\\nListenPort = 4000", pub(), "node7:51820")},
        {"private key adds a line", body(key() + "\\nMTU = 9000", "10.7.0.2/32", pub(), "node7:51820")},
        {"address with a carriage return", body(key(), "10.7.0.2/32\\rDNS = 203.0.113.1", pub(), "node7:51820")},
        {"key of the wrong length", body(key().substr(0, 40), "10.7.0.2/32", pub(), "node7:51820")},
        {"host with a slash", body(key(), "10.7.0.2/32", pub(), "node7/x:51820")},
        {"port out of range", body(key(), "10.7.0.2/32", pub(), "node7:70000")},
        {"port zero", body(key(), "10.7.0.2/32", pub(), "node7:0")},
        {"port with a second colon", body(key(), "10.7.0.2/32", pub(), "node7:51820:1")},
    };
    for (const auto& c : cases) {
        h.post("addTunnelConf", c.json);
        EXPECT_EQ(h.manager->numberOfTunnels(), 0u) << c.what;
        // Validation comes before resolution: a refused body causes no lookup at all.
        EXPECT_TRUE(h.lookups.empty()) << c.what << ": refused before the endpoint is resolved";
    }
    EXPECT_TRUE(h.takeScripts().empty());

    // Blanks around a value are not a fault: the template strips its lines anyway.
    h.post("addTunnelConf", body(" " + key(), "10.7.0.2/32, fd00::2/128 ", pub() + "\\t", " node7:51820 "));
    ASSERT_TRUE(h.stored());
    EXPECT_EQ(h.stored()->peers().size(), 1u);
    EXPECT_EQ(h.stored()->interface().addresses.size(), 2u);
    EXPECT_EQ(h.lookups, Strings{"node7.dns.test"});
}

TEST_F(ScriptMessageBridgeTest, ASecondConfigurationModifiesTheInactiveTunnelAndStartsIt) {
    h.post("addTunnelConf", tunnelConf("node7:51820"));
    ASSERT_TRUE(only());
    // Reporting disconnected through the fake VPN and running the queues leaves the tunnel
    // inactive. In that state a new configuration replaces the old one.
    h.vpn->setStatus(only()->tunnelProvider()->identifier(), VpnStatus::disconnected);
    h.tp.queues->runUntilIdle();
    ASSERT_EQ(only()->status(), TunnelStatus::inactive);

    // The same tunnel is modified rather than a second one added, and it is started a second time.
    h.post("addTunnelConf", tunnelConf("node8:4500"));
    ASSERT_TRUE(only());
    EXPECT_EQ(h.stored()->peers().at(0).endpoint->toText(), "node8:4500");
    EXPECT_EQ(h.session(only()).starts.size(), 2u);
    EXPECT_EQ(h.postActivationChecks, 2);
}

TEST_F(ScriptMessageBridgeTest, AConfigurationWhileTheTunnelRunsDisconnectsInstead) {
    h.post("addTunnelConf", tunnelConf("node7:51820"));
    h.vpn->setStatus(only()->tunnelProvider()->identifier(), VpnStatus::connected);
    h.tp.queues->runUntilIdle();
    // Sets both the shared flag and the stored default, as a connected page would.
    setVPNFlag(true, *h.tp.platform.standardDefaults, h.state);
    h.takeScripts();

    // While the tunnel runs, a new configuration stops it and clears the flag, and the stored peer
    // is left unchanged.
    h.post("addTunnelConf", tunnelConf("node8:4500"));
    EXPECT_EQ(h.session(only()).stops, 1);
    EXPECT_EQ(h.stored()->peers().at(0).endpoint->toText(), "node7:51820") << "not modified";
    EXPECT_FALSE(h.state.vpnFlag.load());
}

TEST_F(ScriptMessageBridgeTest, AnotherTunnelDisconnectsAndTwoTunnelsAreLeftAlone) {
    auto add = [&](const std::string& name) {
        auto text = "[Interface]\nPrivateKey = " + PrivateKey::generate().base64Text() +
                    "\nAddress = 10.9.0.2/32\n[Peer]\nPublicKey = " +
                    PrivateKey::generate().derivedPublicKey().base64Text() + "\nEndpoint = other.example:1\n";
        // Adds a tunnel under the given name straight through the manager, bypassing the bridge.
        // The queues are then run so the add completes.
        h.manager->addTunnel(parseConfigText(text, name), ActivateOnDemandOption::off(), [](TunnelsManager::AddResult) {});
        h.tp.queues->runUntilIdle();
    };
    add("other");
    setVPNFlag(true, *h.tp.platform.standardDefaults, h.state);
    // With one tunnel of another name, the bridge neither adds nor modifies a tunnel; it takes the
    // disconnect path, which clears the flag.
    h.post("addTunnelConf", tunnelConf("node7:51820"));
    EXPECT_EQ(h.manager->numberOfTunnels(), 1u);
    EXPECT_FALSE(h.state.vpnFlag.load()) << "a tunnel of another name: the disconnect action";

    add("quilvex");
    setVPNFlag(true, *h.tp.platform.standardDefaults, h.state);
    h.post("addTunnelConf", tunnelConf("node7:51820"));
    // With two tunnels, even when one is named quilvex, nothing changes: the stored endpoint stays
    // other.example:1 and the flag stays set.
    EXPECT_EQ(h.stored()->peers().at(0).endpoint->toText(), "other.example:1");
    EXPECT_TRUE(h.state.vpnFlag.load()) << "two tunnels: nothing";
}

TEST_F(ScriptMessageBridgeTest, AFailedAddResetsThePageAndARefusedConfigurationExplains) {
    struct Case {
        VpnErrorCode code;
        bool alert;
    } cases[] = {{VpnErrorCode::configurationReadWriteFailed, true}, {VpnErrorCode::configurationInvalid, false}};
    for (const auto& c : cases) {
        h.takeScripts();
        auto alerts = h.alertCount();
        // The fake VPN fails the next save with this code, so the add fails.
        h.vpn->saveErrors.push_back(vpnError(c.code));
        h.post("addTunnelConf", tunnelConf("node7:51820"));
        EXPECT_EQ(h.manager->numberOfTunnels(), 0u);
        // Whatever the error code, a failed add resets the page with these two scripts. Only the
        // read/write failure also shows the rmFromAuthFailureMessage alert, with an empty title.
        EXPECT_EQ(h.takeScripts(), (Strings{"update_country_disp();", "op_click_disconn();"}));
        ASSERT_EQ(h.alertCount(), alerts + (c.alert ? 1 : 0));
        if (c.alert) {
            EXPECT_EQ(h.recorded->alerts.back(), (std::pair<std::string, std::string>{"", "rmFromAuthFailureMessage"}));
        }
    }
}

TEST_F(ScriptMessageBridgeTest, DiscClickedStopsTunnelsClearsTheFlagAndUpdatesThePage) {
    h.post("addTunnelConf", tunnelConf("node7:51820"));
    h.vpn->setStatus(only()->tunnelProvider()->identifier(), VpnStatus::connected);
    h.tp.queues->runUntilIdle();
    setVPNFlag(true, *h.tp.platform.standardDefaults, h.state);
    h.takeScripts();

    // Offline, discClicked does nothing: no stop, and the flag stays set.
    h.setConnected(false);
    h.post("discClicked");
    EXPECT_EQ(h.session(only()).stops, 0) << "offline: nothing";
    EXPECT_TRUE(h.state.vpnFlag.load());

    h.setConnected(true);
    h.post("discClicked");
    EXPECT_EQ(h.session(only()).stops, 1);
    EXPECT_FALSE(h.state.vpnFlag.load());
    // The stored flag is removed from the defaults, not stored as false.
    EXPECT_FALSE(h.tp.platform.standardDefaults->object(kVPNFlagKey).has_value());
    EXPECT_EQ(h.recorded->connectionMonitorStops, 1);
    EXPECT_EQ(h.takeScripts(), (Strings{"locationDispTransion();", "op_click_disconn();"}));
    // The third script is scheduled 500 ms later on the test queue and runs only when the clock is
    // advanced.
    h.tp.queues->advance(500ms);
    EXPECT_EQ(h.takeScripts(), Strings{"update_country_disp();"});
}

TEST_F(ScriptMessageBridgeTest, VersionAndStateAnswers) {
    h.post("checkHasTunnel");
    // checkHasTunnel answers from the in-memory vpnFlag, so setting the flag flips the answer
    // without any tunnel running.
    h.state.vpnFlag.store(true);
    h.post("checkHasTunnel");
    h.post("retrieveAppVersion");
    auto scripts = h.takeScripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(scripts[0], "setTunnelStatus(false);");
    EXPECT_EQ(scripts[1], "setTunnelStatus(true);");
    auto version = h.tp.platform.bundle->infoString("CFBundleShortVersionString");
    // When the bundle has no short version string, the page receives "Unknown".
    EXPECT_EQ(scripts[2], "setAppVersion('" + version.value_or("Unknown") + "');");
}

TEST_F(ScriptMessageBridgeTest, CookieMessages) {
    h.post("storeCookie", R"({"name":"wordpress_logged_in_x","value":"v1","expires":"not a date","path":"/",
                              "secure":"TRUE","domain":"svc.test"})");
    auto cookies = h.env->cookies->allCookies();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].value, "v1");
    EXPECT_TRUE(cookies[0].secure);
    // An expires value that does not parse gives a lifetime of 15552000 seconds from the test wall
    // clock.
    EXPECT_EQ(*cookies[0].expires, h.tp.clock->wallNow() + std::chrono::seconds(15552000)) << "180 days";

    h.post("storeCookie", R"({"name":"b","value":"v2","expires":"Wed, 21 Oct 2037 07:28:00 GMT","path":"/",
                              "secure":"FALSE","domain":".svc.test"})");
    h.post("storeCookie", R"({"name":"c","value":"v3","path":"/","secure":"FALSE","domain":"svc.test"})");
    // "c" lacks the expires key and is refused. "b", with the leading-dot domain ".svc.test", is
    // stored, which makes two cookies.
    EXPECT_EQ(h.env->cookies->allCookies().size(), 2u) << "a cookie without all six keys is refused";

    h.setConnected(false);
    // Removing a cookie also needs connectivity.
    h.post("removeCookie", "\"wordpress_logged_in_x\"");
    EXPECT_EQ(h.env->cookies->allCookies().size(), 2u) << "offline: nothing";
    h.setConnected(true);
    h.post("removeCookie", "\"wordpress_logged_in_x\"");
    ASSERT_EQ(h.env->cookies->allCookies().size(), 1u);
    EXPECT_EQ(h.env->cookies->allCookies()[0].name, "b");
}

// A line break in a stored cookie would start a header field of its own in every request
// the cookie is sent with.
TEST_F(ScriptMessageBridgeTest, ACookieWithALineBreakIsRefused) {
    auto cookie = [](const std::string& name, const std::string& value, const std::string& path) {
        return R"({"name":")" + name + R"(","value":")" + value + R"(","expires":"","path":")" + path +
               R"(","secure":"TRUE","domain":"svc.test"})";
    };
    // Line breaks in the value, the name or the path are all refused, whether written as CR LF, LF
    // alone or CR alone.
    for (const auto& body : {cookie("a", "v\r\nX-Evil: 1", "/"), cookie("a", "v\nX", "/"), cookie("a", "v\rX", "/"),
                             cookie("a\nb", "v", "/"), cookie("a", "v", "/\r\nX: y")}) {
        h.post("storeCookie", body);
        EXPECT_TRUE(h.env->cookies->allCookies().empty()) << body;
    }
    // The same shape without a line break is stored, which shows the refusals above come from the
    // breaks alone.
    h.post("storeCookie", cookie("a", "v", "/"));
    EXPECT_EQ(h.env->cookies->allCookies().size(), 1u);
}

TEST_F(ScriptMessageBridgeTest, OnlyWebPagesOpenInTheBrowser) {
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {{"https://pay.example/checkout?x=1", true}, {"http://help.example/", true},
                 {"HTTPS://pay.example/", true},          {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},          {"smb://host/share", false},
                 {"not a url", false}};
    for (const auto& c : cases) {
        h.recorded->openedURLs.clear();
        auto notes = h.recorded->notes.size();
        h.post("openInSystemBrowser", "\"" + std::string(c.url) + "\"");
        EXPECT_EQ(h.recorded->openedURLs.size(), c.opened ? 1u : 0u) << c.url;
        if (!c.opened) {
            ASSERT_GT(h.recorded->notes.size(), notes) << c.url << ": a refusal leaves a line";
            // The note left for a refused file URL does not contain that URL's path.
            EXPECT_EQ(h.recorded->notes.back().find("passwd"), std::string::npos);
        }
    }
}

TEST_F(ScriptMessageBridgeTest, UpdateIPLocationSetsOrRemovesTheProviderFlag) {
    auto& group = *h.tp.platform.groupDefaults;
    // Only the exact JSON string "true" sets CNIPFlag. Other casings and a bare boolean leave the
    // flag as it was.
    h.post("updateIPLocation", "\"true\"");
    EXPECT_TRUE(group.boolValue("CNIPFlag"));
    h.post("updateIPLocation", "\"TRUE\"");
    h.post("updateIPLocation", "true");
    EXPECT_TRUE(group.boolValue("CNIPFlag")) << "other texts and types change nothing";
    h.post("updateIPLocation", "\"false\"");
    // "false" removes the key rather than storing false.
    EXPECT_FALSE(group.object("CNIPFlag").has_value());
}

TEST_F(ScriptMessageBridgeTest, StalePageProbeReloadsUnlessThePageAnswersOK) {
    auto& view = h.webView();
    struct Case {
        ScriptResult result;
        // Each result is either a JSON value or an error. Only the JSON string "OK" avoids the
        // reload.
        int reloads;
    } cases[] = {{{"\"OK\"", std::nullopt}, 0},
                 {{"\"FAIL\"", std::nullopt}, 1},
                 {{"42", std::nullopt}, 1},
                 {{std::nullopt, Error{"WKErrorDomain", 4, "script failed"}}, 1}};
    for (const auto& c : cases) {
        view.reloads = 0;
        view.asyncScriptResult = c.result;
        h.post("testStalePage");
        EXPECT_EQ(view.reloads, c.reloads) << c.result.valueJson.value_or("error");
    }
    // The probe script evaluated in the view uses AbortController.
    EXPECT_NE(view.scripts.back().find("AbortController"), std::string::npos);
}

TEST_F(ScriptMessageBridgeTest, NoLocUpdateShowsItsAlert) {
    h.post("noLocUpdate");
    ASSERT_EQ(h.alertCount(), 1u);
    // The alert is recorded with the title and message strings passed to it.
    EXPECT_EQ(h.recorded->alerts[0], (std::pair<std::string, std::string>{"noLocUpdateTitle", "noLocUpdateMsgMAC"}));
}

}  // namespace
}  // namespace quilvex

// The web view controller over the fake web engine: first page, page loader, navigation bar,
// navigation delegate rules and tear-down.
#include "WebTestSupport.h"

#include "web/site/ServiceSite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using namespace quilvex::testing;

// The service origin under the custom scheme; every service URL these tests expect is built from
// it, so it follows kServiceHost.
const std::string kService = std::string("qlvxs://") + kServiceHost;

// Each test gets a fresh WebHarness. controller() creates the shared controller through the
// context on first call, and that first call is what sets up the web view and starts the page
// loader, so tests call it before acting on the view.
class WebViewControllerTest : public ::testing::Test {
protected:
    WebViewController& controller() { return *h.context().sharedWebViewController(); }
    // Only URL loads are listed here; HTML the controller loads directly lands in htmlLoads
    // instead.
    std::vector<std::string> loadedURLs() {
        std::vector<std::string> out;
        for (const auto& r : h.webView().loads) out.push_back(r.url);
        return out;
    }
    WebHarness h;
};

// Each case gives cookies with an optional lifetime, the first page expected, and the cookie names
// left afterwards. A login-prefixed cookie with a 24 h expiry leads to the network page and is
// kept. One without expiry leads to login and is deleted. With one valid and one session-only
// login cookie, the valid one wins, only the session one goes, and an unrelated cookie stays. A
// cookie named exactly the prefix is not taken as a login and is left alone.
TEST_F(WebViewControllerTest, FirstPageFollowsTheLoginCookies) {
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::chrono::seconds>>> cookies;
        std::string page;
        std::vector<std::string> remaining;
    };
    for (const auto& c : std::vector<Case>{
             {{}, "/index.php/login/", {}},
             {{{"wordpress_logged_in_abc", 24h}}, "/index.php/QUILVEX/", {"wordpress_logged_in_abc"}},
             {{{"wordpress_logged_in_abc", std::nullopt}}, "/index.php/login/", {}},
             {{{"wordpress_logged_in_a", 24h}, {"wordpress_logged_in_b", std::nullopt}, {"other", std::nullopt}},
              "/index.php/QUILVEX/",
              {"wordpress_logged_in_a", "other"}},
             {{{"wordpress_logged_in", 24h}}, "/index.php/login/", {"wordpress_logged_in"}},
         }) {
        // A separate harness per case, so cookies and the controller of one case cannot reach the
        // next; the fixture's h is unused here.
        WebHarness local;
        for (const auto& [name, lifetime] : c.cookies) {
            HTTPCookie k;
            k.name = name;
            k.value = "v";
            k.domain = kServiceHost;
            // Without a lifetime the cookie gets no expiry; the cases above show such login
            // cookies are removed rather than counted.
            if (lifetime) k.expires = local.tp.clock->wallNow() + *lifetime;
            local.env->cookies->setCookie(k);
        }
        // Creating the controller decides the first page and prunes the cookies; both results are
        // read back afterwards.
        local.context().sharedWebViewController();
        EXPECT_EQ(local.context().pageSelection()->initialPageURL.load(), kService + c.page);
        std::vector<std::string> names;
        for (const auto& k : local.env->cookies->allCookies()) names.push_back(k.name);
        EXPECT_EQ(names, c.remaining) << c.page;
    }
}

// The cookie expires at now + 10 s and the clock moves exactly 10 s, so a login cookie whose
// expiry equals the current time already counts as expired.
TEST_F(WebViewControllerTest, ALoginCookieThatHasExpiredIsDeleted) {
    HTTPCookie k;
    k.name = "wordpress_logged_in_x";
    k.domain = kServiceHost;
    k.expires = h.tp.clock->wallNow() + 10s;
    h.env->cookies->setCookie(k);
    h.tp.clock->advance(10s);
    controller();
    EXPECT_EQ(h.context().pageSelection()->initialPageURL.load(), kService + "/index.php/login/");
    EXPECT_TRUE(h.env->cookies->allCookies().empty());
}

// The cache removal uses the zero time_point, so cached data of any age is removed. The device
// script is limited to pages under kService.
TEST_F(WebViewControllerTest, WebViewIsSetUpWithTheDeviceScriptHandlersAndCacheRemoval) {
    controller();
    auto& view = h.webView();
    ASSERT_EQ(view.userScripts.size(), 1u);
    EXPECT_EQ(view.userScripts[0].source, std::string("const uuid = '") + kDevUUID + "';");
    EXPECT_EQ(view.userScripts[0].injectionTime, UserScript::InjectionTime::atDocumentStart);
    EXPECT_TRUE(view.userScripts[0].forMainFrameOnly);
    EXPECT_EQ(view.userScripts[0].onlyForPages, std::vector<std::string>{kService + "/*"});
    // One handler is registered per entry of site::kScriptMessages.
    EXPECT_EQ(view.messageHandlers.size(), site::kScriptMessages.size());
    EXPECT_TRUE(view.messageHandlers.count("addTunnelConf"));
    EXPECT_FALSE(view.allowsLinkPreview);
    ASSERT_EQ(view.removedData.size(), 1u);
    EXPECT_EQ(view.removedData[0].first,
              (std::vector<WebsiteDataType>{WebsiteDataType::memoryCache, WebsiteDataType::diskCache}));
    EXPECT_EQ(view.removedData[0].second, std::chrono::system_clock::time_point{});
    EXPECT_EQ(view.configuration->schemeHandlers.count("qlvxs"), 1u);
}

// Trace: at 1 s there is no port and nothing loads; the port appears, and by 1.05 s the front page
// is loaded with a 60 s timeout. At 2.95 s there is still one load, and at 3.05 s the service
// login page follows, two seconds after the front page.
TEST_F(WebViewControllerTest, FrontPageFirstThenTheServicePageTwoSecondsLater) {
    std::optional<std::uint16_t> port;
    h.env->frontPagePort = [&] { return port; };
    controller();
    h.tp.queues->advance(1s);
    EXPECT_TRUE(loadedURLs().empty());
    port = 8321;
    h.tp.queues->advance(50ms);
    EXPECT_EQ(loadedURLs(), std::vector<std::string>{"http://127.0.0.1:8321/index.html"});
    EXPECT_EQ(h.webView().loads[0].timeout, 60s);
    h.tp.queues->advance(1900ms);
    EXPECT_EQ(loadedURLs().size(), 1u);
    h.tp.queues->advance(100ms);
    EXPECT_EQ(loadedURLs(), (std::vector<std::string>{"http://127.0.0.1:8321/index.html", kService + "/index.php/login/"}));
}

// The port never appears: after 10 s nothing is loaded and no timer is left, so the loader's
// polling stops by itself.
TEST_F(WebViewControllerTest, NoFrontPagePortWithinFiveSecondsLoadsNothing) {
    h.env->frontPagePort = [] { return std::nullopt; };
    controller();
    h.tp.queues->advance(10s);
    EXPECT_TRUE(loadedURLs().empty());
    EXPECT_EQ(h.tp.queues->pendingTimers(), 0u) << "the loader gave up";
}

// Navigation actions do nothing until a page under kService has finished. The local front page
// finishing does not enable them, and once a service page has finished the progress indicator is
// hidden.
TEST_F(WebViewControllerTest, NavigationBarActsOnlyAfterAServicePageFinished) {
    auto& c = controller();
    c.loadAccountPage();
    EXPECT_TRUE(loadedURLs().empty());
    h.webView().finish("http://127.0.0.1:8321/index.html");
    c.loadAccountPage();
    EXPECT_TRUE(loadedURLs().empty()) << "the local front page does not count";
    h.webView().finish(kService + "/index.php/login/");
    EXPECT_FALSE(c.progressVisible());
    using Action = void (WebViewController::*)();
    // Each navigation action paired with the path it must load under kService.
    std::vector<std::pair<Action, std::string>> actions = {
        {&WebViewController::loadRechargePage, "/index.php/shop/"},
        {&WebViewController::loadAccountPage, "/index.php/my-account/"},
        {&WebViewController::loadNetworkPage, "/index.php/QUILVEX/"},
        {&WebViewController::loadReferralPage, "/index.php/referral/"},
        {&WebViewController::loadContactPage, "/index.php/contactus/"},
    };
    for (const auto& [action, path] : actions) {
        (c.*action)();
        EXPECT_EQ(loadedURLs().back(), kService + path);
    }
}

// The flag arms a one-time script. The front page finishing leaves it armed; the first service
// page finish runs it and clears the flag, so the second finish runs nothing.
TEST_F(WebViewControllerTest, OnlyTheFirstFinishedServicePageIsToldToResetTheConnection) {
    auto& c = controller();
    c.setInitClearPeerInDB(true);
    h.webView().finish("http://127.0.0.1:1/index.html");
    EXPECT_TRUE(h.webView().scripts.empty());
    h.webView().finish(kService + "/index.php/QUILVEX/");
    h.webView().finish(kService + "/index.php/QUILVEX/");
    EXPECT_EQ(h.webView().scripts, std::vector<std::string>{"op_click_disconn();"});
    EXPECT_EQ(c.initClearPeerInDB(), false);
}

// A provisional start under kService updates currentURL and shows progress, while a foreign URL
// leaves currentURL as it was. Starting the captive portal page sends the view to the network
// page, and the last call only checks that a start without a URL is accepted.
TEST_F(WebViewControllerTest, ProvisionalNavigationTracksTheServiceUrlAndLeavesTheCaptivePortalPage) {
    auto& c = controller();
    h.webView().startProvisional(kService + "/index.php/shop/");
    EXPECT_EQ(c.currentURL(), kService + "/index.php/shop/");
    EXPECT_TRUE(c.progressVisible());
    h.webView().startProvisional("https://elsewhere.test/");
    EXPECT_EQ(c.currentURL(), kService + "/index.php/shop/");
    h.webView().startProvisional(h.env->settings.captivePortalURL);
    EXPECT_EQ(loadedURLs().back(), kService + "/index.php/QUILVEX/");
    h.webView().startProvisional(std::nullopt);
}

// After discovery moved the service, the device id goes to the new host's pages and no longer
// to the old host's.
TEST_F(WebViewControllerTest, TheDeviceScriptFollowsTheServiceHost) {
    // The device script is rebuilt from the host in state at each load and start, and the count
    // staying at one shows the old script is replaced, not added to.
    auto& c = controller();
    h.state.currentServiceHost.store("www2.moved.test");
    c.loadURL("qlvxs://www2.moved.test/index.php/login/");
    ASSERT_EQ(h.webView().userScripts.size(), 1u);
    EXPECT_EQ(h.webView().userScripts[0].onlyForPages, std::vector<std::string>{"qlvxs://www2.moved.test/*"});
    EXPECT_EQ(h.webView().userScripts[0].source, std::string("const uuid = '") + kDevUUID + "';");
    // A navigation the page starts itself after a move is covered as well.
    h.state.currentServiceHost.store("www3.moved.test");
    h.webView().startProvisional("qlvxs://www3.moved.test/index.php/login/");
    ASSERT_EQ(h.webView().userScripts.size(), 1u);
    EXPECT_EQ(h.webView().userScripts[0].onlyForPages, std::vector<std::string>{"qlvxs://www3.moved.test/*"});
}

// A failed navigation loads an HTML page carrying the network error text instead of a URL.
TEST_F(WebViewControllerTest, AFailedNavigationShowsTheNetworkErrorPage) {
    controller();
    h.webView().fail(kService + "/index.php/QUILVEX/");
    ASSERT_EQ(h.webView().htmlLoads.size(), 1u);
    EXPECT_THAT(h.webView().htmlLoads[0], ::testing::HasSubstr("网络错误"));
}

// A service page that has not loaded within the bound gives way to a page that says so, with a
// Retry that asks for the same page again under the same bound; a page that loads in time is
// left alone. The front page finishing does not count.
TEST_F(WebViewControllerTest, AServicePageThatDoesNotLoadInTimeGivesWayToARetry) {
    // The port is there at once, so after frontPageShowTime the login page has been requested.
    h.env->frontPagePort = [] { return std::uint16_t(8321); };
    auto& c = controller();
    h.tp.queues->advance(WebViewController::frontPageShowTime);
    const std::string login = kService + "/index.php/login/";
    ASSERT_EQ(loadedURLs().back(), login);
    // The front page finishing here must not end the service page's wait.
    h.webView().finish("http://127.0.0.1:8321/index.html");
    h.webView().startProvisional(login);
    // One second short of the bound nothing is shown yet; at the bound the failure page appears,
    // progress hides and the view is stopped once.
    h.tp.queues->advance(WebViewController::pageLoadBound - 1s);
    EXPECT_TRUE(h.webView().htmlLoads.empty());
    EXPECT_TRUE(c.progressVisible());
    h.tp.queues->advance(1s);
    ASSERT_EQ(h.webView().htmlLoads.size(), 1u);
    const auto& page = h.webView().htmlLoads[0];
    EXPECT_THAT(page, ::testing::HasSubstr("pageLoadFailedTitle"));
    EXPECT_THAT(page, ::testing::HasSubstr("pageLoadFailedMsg"));
    // The Retry link points at the same login URL, so following it starts the page again under the
    // same bound.
    EXPECT_THAT(page, ::testing::HasSubstr("href=\"" + login + "\">labelRetry</a>"));
    EXPECT_FALSE(c.progressVisible());
    EXPECT_EQ(h.webView().stops, 1);

    // Retry: the link starts the page again; this time it loads, and nothing more is shown.
    h.webView().startProvisional(login);
    h.tp.queues->advance(WebViewController::pageLoadBound / 2);
    // Finishing at half the bound ends the wait; advancing twice the bound afterwards adds no
    // failure page.
    h.webView().finish(login);
    h.tp.queues->advance(WebViewController::pageLoadBound * 2);
    EXPECT_EQ(h.webView().htmlLoads.size(), 1u);
    // A failed navigation shows its own page and ends the wait as well.
    c.loadURL(login);
    // The failure shows the network error page, and the bound running out later adds nothing more,
    // so two HTML loads in all.
    h.webView().fail(login);
    h.tp.queues->advance(WebViewController::pageLoadBound * 2);
    EXPECT_EQ(h.webView().htmlLoads.size(), 2u);
    EXPECT_THAT(h.webView().htmlLoads[1], ::testing::HasSubstr("网络错误"));
}

// tearDown empties the view of scripts and handlers, stops it once, releases its delegate, stops
// the connection monitor once and leaves the context without a controller. The next controller
// gets a new view and loads the login page at once, though a front page port is there.
TEST_F(WebViewControllerTest, TearDownEmptiesTheWebViewAndALaterControllerSkipsTheFrontPage) {
    h.env->frontPagePort = [] { return std::uint16_t(8321); };
    auto& ctx = h.context();
    ctx.sharedWebViewController();
    auto first = h.engine->views.at(0);
    ctx.tearDown();
    EXPECT_TRUE(first->userScripts.empty());
    EXPECT_TRUE(first->messageHandlers.empty());
    EXPECT_EQ(first->stops, 1);
    EXPECT_FALSE(first->delegate.lock());
    EXPECT_EQ(h.recorded->connectionMonitorStops, 1);
    EXPECT_FALSE(ctx.existingWebViewController());

    ctx.sharedWebViewController();
    auto& second = *h.engine->views.at(1);
    ASSERT_EQ(second.loads.size(), 1u);
    EXPECT_EQ(second.loads[0].url, kService + "/index.php/login/");
}

}  // namespace
}  // namespace quilvex

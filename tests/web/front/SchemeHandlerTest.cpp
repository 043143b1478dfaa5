// The scheme handler against real parts: the local proxy, TLS origins on loopback, the cookie
// store and web cache on disk. The web engine, queues, clock and path monitor are fakes.
#include "WebTestSupport.h"

#include "platform/BufferedSchemeTask.h"
#include "web/scheme/WvProxyURLSchemeHandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using namespace quilvex::testing;

// The base page URL: the custom scheme on the service host.
const std::string kPage = std::string("qlvxs://") + kServiceHost;

std::string header(const std::string& request, const std::string& name) {
    auto lower = [](std::string s) {
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string l = lower(request);
    auto pos = l.find("\r\n" + lower(name) + ":");
    if (pos == std::string::npos) return "<none>";
    pos += name.size() + 3;
    auto end = request.find("\r\n", pos);
    std::string v = request.substr(pos, end - pos);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

// One CA and a leaf certificate for kServiceHost serve the suite. Each test's origin is scripted
// and sits behind the real proxy.
class SchemeHandlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca = new TestCA;
        leaf = new TestCA::Leaf(ca->issue(kServiceHost));
    }
    static void TearDownTestSuite() {
        delete leaf;
        delete ca;
    }

    // An origin whose answers come from `respond`, behind the real proxy.
    void startOrigin(std::function<std::string(const std::string&)> respond) {
        origin = std::make_unique<ScriptedOrigin>(*leaf, [respond](ScriptedOrigin::Session& s) {
            // Serves request after request on one connection until readRequest returns empty, so
            // kept-alive connections keep working.
            for (;;) {
                std::string request = s.readRequest();
                if (request.empty()) return;
                s.send(respond(request));
            }
        });
        h.startProxy(origin->port(), ca->caFile());
        h.setConnected(true);
        // Called for its effect: the context is built before the test starts its tasks.
        h.context();
    }

    // Pumps until the task is no longer running; it returns the task even if that never happened,
    // so callers check its state.
    std::shared_ptr<BufferedSchemeTask> load(WebRequest request) {
        auto task = h.webView().startTask(std::move(request));
        EXPECT_TRUE(h.pumpUntil([&] { return task->state() != BufferedSchemeTask::State::running; }));
        return task;
    }
    std::shared_ptr<BufferedSchemeTask> load(const std::string& url) { return load(WebRequest::page(url)); }

    static inline TestCA* ca = nullptr;
    static inline TestCA::Leaf* leaf = nullptr;
    std::unique_ptr<ScriptedOrigin> origin;
    WebHarness h;
};

// The origin must see the path and query, the Host header, the device uuid cookie, the VPN flag
// and Accept-Encoding identity. X-Quilvex-Sig must be the HMAC-SHA256 hex of "uuid|ts", keyed with
// the uuid, where ts is the X-Quilvex-Ts sent with it.
TEST_F(SchemeHandlerTest, ForwardsThroughTheProxyWithHostCookiesSignatureAndVpnFlag) {
    startOrigin([](const std::string&) { return httpAnswer(200, {{"Content-Type", "text/plain"}}, "hello"); });
    h.state.vpnFlag.store(true);
    auto task = load(kPage + "/a?x=1");

    ASSERT_EQ(task->state(), BufferedSchemeTask::State::finished);
    EXPECT_EQ(task->response()->statusCode, 200);
    EXPECT_EQ(task->response()->url, kPage + "/a?x=1");
    EXPECT_EQ(task->data(), "hello");
    auto requests = origin->requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    EXPECT_TRUE(r.starts_with("GET /a?x=1 HTTP/1.1\r\n")) << r;
    EXPECT_EQ(header(r, "Host"), kServiceHost);
    EXPECT_EQ(header(r, "Cookie"), std::string("uuid=") + kDevUUID);
    EXPECT_EQ(header(r, "X-VPN-Flag"), "true");
    EXPECT_EQ(header(r, "Accept-Encoding"), "identity");
    std::string ts = header(r, "X-Quilvex-Ts");
    EXPECT_EQ(header(r, "X-Quilvex-Sig"), AuthCache::hmacSha256Hex(kDevUUID, std::string(kDevUUID) + "|" + ts));

    // The device cookie stays in the store for a year.
    auto cookies = h.env->cookies->allCookies();
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].name, "uuid");
    EXPECT_TRUE(cookies[0].secure);
    // 31,536,000 seconds is 365 days.
    EXPECT_EQ(*cookies[0].expires - h.tp.clock->wallNow(), std::chrono::seconds(31'536'000));
}

// The method, body and the page's own headers reach the origin unchanged, and the body follows the
// blank line that ends the headers.
TEST_F(SchemeHandlerTest, PostBodyAndPageHeadersReachTheOrigin) {
    startOrigin([](const std::string&) { return httpAnswer(201, {}, ""); });
    WebRequest post = WebRequest::page(kPage + "/wp-admin/admin-ajax.php");
    post.method = "POST";
    post.body = "action=login&user=a%20b";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Requested-With", "XMLHttpRequest"}};
    auto task = load(post);

    ASSERT_EQ(task->state(), BufferedSchemeTask::State::finished);
    EXPECT_EQ(task->response()->statusCode, 201);
    const std::string r = origin->requests().at(0);
    EXPECT_TRUE(r.starts_with("POST /wp-admin/admin-ajax.php HTTP/1.1\r\n")) << r;
    EXPECT_EQ(header(r, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header(r, "X-Requested-With"), "XMLHttpRequest");
    EXPECT_THAT(r, ::testing::EndsWith("\r\n\r\naction=login&user=a%20b"));
}

// Cookies from the origin's Set-Cookie headers go into the store, and a cookie for a foreign
// domain is refused. The store's file must be readable by a fresh store and have mode 0600.
TEST_F(SchemeHandlerTest, CookiesSetByTheOriginComeBackAndSurviveARestartOfTheStore) {
    startOrigin([](const std::string& request) {
        if (request.starts_with("GET /login"))
            return httpAnswer(200,
                              {{"Set-Cookie", "wordpress_logged_in_abc=tok; Path=/; Max-Age=3600; Secure; HttpOnly"},
                               {"Set-Cookie", "pref=dark; Path=/index.php; Expires=Fri, 01 Jan 2027 00:00:00 GMT"},
                               {"Set-Cookie", "tracker=x; Domain=other.test"}},
                              "ok");
        return httpAnswer(200, {}, "page");
    });
    ASSERT_EQ(load(kPage + "/login")->state(), BufferedSchemeTask::State::finished);
    ASSERT_EQ(load(kPage + "/index.php/QUILVEX/")->state(), BufferedSchemeTask::State::finished);

    auto second = origin->requests().at(1);
    // Longer paths first; a cookie for a foreign domain was refused.
    EXPECT_EQ(header(second, "Cookie"),
              std::string("pref=dark; uuid=") + kDevUUID + "; wordpress_logged_in_abc=tok");

    // Reads the same file the handler's store writes.
    CookieStore reopened(h.tp.dir.path() / "data" / "Cookies.json", h.tp.clock);
    EXPECT_EQ(reopened.cookieHeader(std::string("https://") + kServiceHost + "/index.php/QUILVEX/"),
              std::string("pref=dark; uuid=") + kDevUUID + "; wordpress_logged_in_abc=tok");
    struct stat st {};
    ASSERT_EQ(stat((h.tp.dir.path() / "data" / "Cookies.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Links to exactly the service host move to the custom scheme in HTML, and a longer look-alike
// host stays as it is. CSS from the service host is cached: the second load answers with status 0
// and text/css, and the origin sees only two requests. HTML is not cached.
TEST_F(SchemeHandlerTest, HtmlLinksMoveToTheCustomSchemeAndStaticContentIsCachedForTheServiceHostOnly) {
    startOrigin([](const std::string& request) {
        // The MIME type is in mixed case and has a charset, and it is still taken as HTML.
        if (request.starts_with("GET /page"))
            return httpAnswer(200, {{"Content-Type", "Text/HTML; charset=UTF-8"}},
                              "<a href=\"https://svc.test/x\">x</a> <a href=\"https://svc.test.evil.test/y\">y</a>");
        return httpAnswer(200, {{"Content-Type", "text/css"}}, "body{}");
    });
    auto page = load(kPage + "/page");
    EXPECT_EQ(page->data(), "<a href=\"qlvxs://svc.test/x\">x</a> <a href=\"https://svc.test.evil.test/y\">y</a>");

    auto css = load(kPage + "/site.css?ver=2");
    EXPECT_EQ(css->data(), "body{}");
    auto again = load(kPage + "/site.css?ver=2");
    EXPECT_EQ(again->data(), "body{}");
    EXPECT_EQ(again->response()->statusCode, 0) << "answered from the cache";
    EXPECT_EQ(again->response()->mimeType, "text/css");
    EXPECT_EQ(origin->requests().size(), 2u);
    EXPECT_FALSE(h.env->cache->read(kPage + "/page")) << "HTML is not cached";
}

// A cache entry stored under the URL with no query answers a request with a query at once, with
// the right length. The file then moves to the name of the full URL.
TEST_F(SchemeHandlerTest, QuerylessCacheFileAnswersAndMovesToTheFullName) {
    h.context();
    auto& cache = *h.env->cache;
    ASSERT_TRUE(cache.write(kPage + "/wp-content/app.js", "js!"));
    auto first = h.webView().startTask(kPage + "/wp-content/app.js?ver=9");
    ASSERT_EQ(first->state(), BufferedSchemeTask::State::finished) << "answered at once, without the network";
    EXPECT_EQ(first->data(), "js!");
    EXPECT_EQ(first->response()->expectedContentLength, 3);
    EXPECT_TRUE(std::filesystem::exists(cache.cacheFileURL(kPage + "/wp-content/app.js?ver=9")));
    EXPECT_FALSE(std::filesystem::exists(cache.cacheFileURL(kPage + "/wp-content/app.js")));
}

// A URL with no host fails as "Invalid Request", code -1. The bare root path fails with code -999
// and opens the home page outside the app.
TEST_F(SchemeHandlerTest, RequestsFailedAtOnce) {
    h.context();
    struct Case {
        std::string url;
        std::string domain;
        int code;
        bool opensHomePage;
    };
    for (const auto& c : std::vector<Case>{
             {"qlvxs:/nohost", "Invalid Request", -1, false},
             {kPage + "/", "NSURLErrorDomain", -999, true},
         }) {
        auto task = h.webView().startTask(c.url);
        ASSERT_EQ(task->state(), BufferedSchemeTask::State::failed) << c.url;
        EXPECT_EQ(task->error()->domain, c.domain) << c.url;
        EXPECT_EQ(task->error()->code, c.code) << c.url;
        std::lock_guard lock(h.recorded->mutex);
        EXPECT_EQ(h.recorded->openedURLs.size(), c.opensHomePage ? 1u : 0u) << c.url;
    }
    // Only the root-path case opened a URL.
    EXPECT_EQ(h.recorded->openedURLs.at(0), "https://quilvex.example/");

    // A body over the limit is refused before anything is forwarded; one at the limit is not.
    WebRequest big = WebRequest::page(kPage + "/upload");
    big.method = "POST";
    // One byte over kMaxSchemeRequestBody is refused; after pop_back the body is exactly at the
    // limit and the task starts.
    big.body = std::string(kMaxSchemeRequestBody + 1, 'b');
    auto refused = h.webView().startTask(big);
    ASSERT_EQ(refused->state(), BufferedSchemeTask::State::failed);
    EXPECT_EQ(refused->error()->domain, "Invalid Request");
    big.body->pop_back();
    EXPECT_EQ(h.webView().startTask(big)->state(), BufferedSchemeTask::State::running) << "at the limit: on its way";
}

// Once stopped, a task must get no answer even when the origin's response later arrives.
TEST_F(SchemeHandlerTest, AStoppedRequestNeverGetsAnAnswer) {
    std::atomic<bool> release{false};
    startOrigin([&](const std::string&) {
        while (!release) std::this_thread::sleep_for(1ms);
        return httpAnswer(200, {}, "late");
    });
    auto handler = h.context().schemeHandler();
    auto task = h.webView().startTask(kPage + "/slow");
    ASSERT_TRUE(h.pumpUntil([&] { return origin->requests().size() == 1; }));
    EXPECT_EQ(handler->activeTaskCount(), 1u);
    h.webView().stopTask(task);
    release = true;
    EXPECT_EQ(handler->activeTaskCount(), 0u);
    // The cancelled transfer's completion comes and goes without touching the task.
    h.env->pageSession.reset();
    h.tp.queues->runUntilIdle();
    EXPECT_EQ(task->state(), BufferedSchemeTask::State::stopped);
    EXPECT_FALSE(task->response());
    EXPECT_EQ(task->lateCalls(), 0);
}

// Discovery moves to "h2.test" while the first request waits at the origin. When the old host's
// answer comes, the task drops out of the active count but gets no response.
TEST_F(SchemeHandlerTest, AnAnswerForAReplacedHostIsDropped) {
    std::atomic<bool> release{false};
    startOrigin([&](const std::string&) {
        while (!release) std::this_thread::sleep_for(1ms);
        return httpAnswer(200, {}, "for the old host");
    });
    LoopbackHttpsServer api(*ca, [](const std::string&) {
        return httpAnswer(200, {}, R"({"ServerAlias":{"arrayValue":{"values":[{"stringValue":"h2.test"}]}}})");
    });
    h.trustCA(ca->caFile());
    h.env->settings.configApiURL = api.url("/api/config");
    auto& ctx = h.context();
    auto task = h.webView().startTask(kPage + "/index.php/QUILVEX/");
    ASSERT_TRUE(h.pumpUntil([&] { return origin->requests().size() == 1; }));

    std::atomic<bool> done{false};  // set on the session's thread
    ASSERT_TRUE(ctx.dynahost()->shouldTrigger());
    ctx.dynahost()->run("CF1016", [&] { done = true; });
    ASSERT_TRUE(h.pumpUntil([&] { return done.load(); }));
    EXPECT_EQ(ctx.dynahost()->navigationGeneration(), 1);
    release = true;
    ASSERT_TRUE(h.pumpUntil([&] { return ctx.schemeHandler()->activeTaskCount() == 0; }));
    EXPECT_EQ(task->state(), BufferedSchemeTask::State::running) << "no answer";
    EXPECT_FALSE(task->response());
}

// A request stopped while the device is offline is never forwarded, even after connectivity
// returns and the wait passes.
TEST_F(SchemeHandlerTest, ARequestStoppedWhileWaitingForTheNetworkIsNeverSent) {
    startOrigin([](const std::string&) { return httpAnswer(200, {}, "x"); });
    h.setConnected(false);
    auto task = h.webView().startTask(kPage + "/a");
    h.webView().stopTask(task);
    h.setConnected(true);
    // Five seconds covers the three-second wait for connectivity seen in the next test.
    h.tp.queues->advance(5s);
    EXPECT_EQ(task->state(), BufferedSchemeTask::State::stopped);
    EXPECT_EQ(task->lateCalls(), 0);
    EXPECT_TRUE(origin->requests().empty());
}

// At 2.9s offline there is no alert yet; by 3.1s there is one alert and one script that resets the
// connect button. The task stays running and nothing has been sent.
TEST_F(SchemeHandlerTest, NoConnectivityWithinThreeSecondsResetsTheButtonAndAlertsButLeavesTheTaskOpen) {
    startOrigin([](const std::string&) { return httpAnswer(200, {}, "x"); });
    h.setConnected(false);
    auto task = h.webView().startTask(kPage + "/a");
    h.tp.queues->advance(2900ms);
    EXPECT_EQ(h.alertCount(), 0u);
    h.tp.queues->advance(200ms);
    ASSERT_EQ(h.alertCount(), 1u);
    EXPECT_EQ(h.recorded->alerts[0], std::make_pair(std::string("netWorkErrorTitle"), std::string("netWorkErrorMsg")));
    ASSERT_EQ(h.webView().scripts.size(), 1u);
    EXPECT_THAT(h.webView().scripts[0], HasSubstr("document.getElementById('connect-button')"));
    EXPECT_EQ(task->state(), BufferedSchemeTask::State::running);
    EXPECT_TRUE(origin->requests().empty());
}

// Nothing listens on the proxy port, so the transfer fails and the task fails with the session
// error domain.
TEST_F(SchemeHandlerTest, TransportErrorFailsTheTask) {
    h.context();
    h.setConnected(true);
    h.state.proxyPort.store(testing::freePort());  // nothing listens there
    auto task = load(kPage + "/a");
    ASSERT_EQ(task->state(), BufferedSchemeTask::State::failed);
    EXPECT_EQ(task->error()->domain, kUrlSessionErrorDomain);
}

// Each POST gets the proxy's 599 with an empty body. The first POST leads to one alert, and
// further ones within two seconds add none. After two seconds another POST adds a second alert,
// with the discovery title and message.
TEST_F(SchemeHandlerTest, ProxyErrorsForPostsShowAtMostOneAlertPerTwoSeconds) {
    // Nothing listens on the origin port: the proxy answers 599 CONN_FAILED.
    origin.reset();
    h.startProxy(testing::freePort(), ca->caFile());
    h.setConnected(true);
    auto& ctx = h.context();
    auto post = [&] {
        WebRequest r = WebRequest::page(kPage + "/wp-admin/admin-ajax.php");
        // The method is in lowercase and is still handled as a POST, which the alerts count below
        // bears out.
        r.method = "post";
        r.body = "a=1";
        return load(r);
    };
    auto first = post();
    EXPECT_EQ(first->response()->statusCode, 599);
    EXPECT_EQ(first->data(), "");
    EXPECT_EQ(headerValue(first->response()->headers, "X-Proxy-Error"), "CONN_FAILED");
    // Discovery ran for the first (its probes fail here) and is refused for the rest.
    ASSERT_TRUE(h.pumpUntil([&] { return h.alertCount() == 1; }));
    post();
    post();
    h.pumpUntil([&] { return false; }, 200ms);
    EXPECT_EQ(h.alertCount(), 1u);
    // Two seconds reopen the window for another alert.
    h.tp.queues->advance(2s);
    post();
    ASSERT_TRUE(h.pumpUntil([&] { return h.alertCount() == 2; }));
    EXPECT_EQ(h.recorded->alerts[1], std::make_pair(std::string("dynahostTitle"), std::string("dynahostMsg")));
    (void)ctx;

    // A GET with the same failure shows none.
    h.tp.queues->advance(2s);
    load(kPage + "/index.php/QUILVEX/");
    h.pumpUntil([&] { return false; }, 200ms);
    EXPECT_EQ(h.alertCount(), 2u);
}

// On "dev.svc.test" a proxy error reaches the page as a plain 599, and no alert follows.
TEST_F(SchemeHandlerTest, ProxyErrorOnTheDevelopmentHostIsAnOrdinaryAnswer) {
    origin.reset();
    h.state.currentServiceHost.store("dev.svc.test");
    h.startProxy(testing::freePort(), ca->caFile(), {"dev.svc.test"});
    h.setConnected(true);
    h.context();
    WebRequest r = WebRequest::page("qlvxs://dev.svc.test/a");
    r.method = "POST";
    auto task = load(r);
    EXPECT_EQ(task->response()->statusCode, 599);
    h.pumpUntil([&] { return false; }, 200ms);
    EXPECT_EQ(h.alertCount(), 0u);
}

TEST(RewriteServiceLinksTest, MovesWholeServiceHostLinksOnly) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"https://svc.test/x", "qlvxs://svc.test/x"},
             {"'https://svc.test'", "'qlvxs://svc.test'"},
             {"https://svc.test:443/a https://svc.test?q", "qlvxs://svc.test:443/a qlvxs://svc.test?q"},
             {"https://svc.test.evil.test/", "https://svc.test.evil.test/"},
             {"https://svc.testing/", "https://svc.testing/"},
             {"https://svc.test@evil.test/", "https://svc.test@evil.test/"},
             {"http://svc.test/ https://other.test/", "http://svc.test/ https://other.test/"},
             {"https://svcXtest/", "https://svcXtest/"},
             {std::string("\xff https://svc.test/"), std::string("\xff https://svc.test/")},
         })
        EXPECT_EQ(WvProxyURLSchemeHandler::rewriteServiceLinks(c.in, "svc.test"), c.out) << c.in;
}

}  // namespace
}  // namespace quilvex

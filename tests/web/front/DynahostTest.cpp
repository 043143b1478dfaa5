// Service host discovery: its gates, its JSON search, its navigation choice, and whole runs
// against a loopback configuration API and probe servers.
#include "WebTestSupport.h"

#include "platform/BufferedSchemeTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using namespace quilvex::testing;

// Builds the smallest body with a ServerAlias holding one string value. The host is pasted in
// unescaped, so callers pass only text without quotes or backslashes.
std::string aliasJson(const std::string& host) {
    return R"({"ServerAlias":{"arrayValue":{"values":[{"stringValue":")" + host + R"("}]}}})";
}

// serverAliasFromJson searches objects and arrays depth first. A ServerAlias with an empty values
// list is passed over in favour of a later one ("second.test"). Only the first value is used
// ("arr.test", not "no"). A non-string value or no ServerAlias at all gives a FetchHostError with
// code -1, and text that is not JSON is an Error whose fields are not checked.
TEST(DynahostUnitTest, ServerAliasIsFoundDepthFirst) {
    struct Case {
        std::string body;
        std::string host;  // "" : an error
        // An empty `error` leaves the message, domain and code unchecked.
        std::string error = "";
    };
    for (const auto& c : std::vector<Case>{
             {aliasJson("h1.test"), "h1.test"},
             {R"({"fields":{"x":1,"ServerAlias":{"arrayValue":{"values":[{"stringValue":"deep.test"}]}}}})", "deep.test"},
             {R"([1,{"a":[{"ServerAlias":{"arrayValue":{"values":[{"stringValue":"arr.test"},{"stringValue":"no"}]}}}]}])",
              "arr.test"},
             {R"({"ServerAlias":{"arrayValue":{"values":[]}},"b":{"ServerAlias":{"arrayValue":{"values":[{"stringValue":"second.test"}]}}}})",
              "second.test"},
             {R"({"ServerAlias":{"arrayValue":{"values":[{"stringValue":7}]}}})", "", "ServerAlias not found in JSON"},
             {R"({"other":true})", "", "ServerAlias not found in JSON"},
             {"not json", "", ""},
         }) {
        auto r = Dynahost::serverAliasFromJson(c.body);
        if (!c.host.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.body;
            EXPECT_EQ(std::get<std::string>(r), c.host);
        } else {
            ASSERT_TRUE(std::holds_alternative<Error>(r)) << c.body;
            if (!c.error.empty()) {
                EXPECT_EQ(std::get<Error>(r).message, c.error);
                EXPECT_EQ(std::get<Error>(r).domain, "FetchHostError");
                EXPECT_EQ(std::get<Error>(r).code, -1);
            }
        }
    }
}

// With no current URL, or one that does not parse, the choice is a reload. The account URL becomes
// a load of the same path and query on the new host, and the loopback http URL keeps its scheme
// and port but takes the new host. The URL with path "/index.php/QUILVEX/" is reloaded rather than
// loaded.
TEST(DynahostUnitTest, NavigationFollowsTheNewHost) {
    using Kind = Dynahost::NavigationAction::Kind;
    struct Case {
        std::optional<std::string> current;
        Kind kind;
        std::string url;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, Kind::reload, ""},
             {"qlvxs://h1.test/index.php/my-account/?tab=2", Kind::load, "qlvxs://h2.test/index.php/my-account/?tab=2"},
             {"qlvxs://h2.test/index.php/QUILVEX/", Kind::reload, ""},
             {"http://127.0.0.1:8080/index.html", Kind::load, "http://h2.test:8080/index.html"},
             {"::not a url", Kind::reload, ""},
         }) {
        auto a = Dynahost::decideNavigation(c.current, "h2.test");
        EXPECT_EQ(a.kind, c.kind) << c.current.value_or("<none>");
        EXPECT_EQ(a.url, c.url) << c.current.value_or("<none>");
    }
}

// The first shouldTrigger returns true and starts the gate, so it is false 3s later (cooldown) and
// still false at 5s while the run holds it. It reopens only once a run has ended.
TEST(DynahostUnitTest, TriggersAreGatedByCooldownAndRun) {
    WebHarness h;
    auto& d = *h.context().dynahost();
    EXPECT_TRUE(d.shouldTrigger());
    h.tp.clock->advance(3s);
    EXPECT_FALSE(d.shouldTrigger()) << "within the cooldown";
    h.tp.clock->advance(2s);
    EXPECT_FALSE(d.shouldTrigger()) << "the first run still holds the gate";
    // A run ends (here at once: another run is not in progress, CF1016 goes straight to the
    // API, which fails fast because nothing listens).
    h.env->settings.configApiURL = "https://localhost:" + std::to_string(freePort()) + "/api/config";
    std::atomic<bool> done{false};  // set on the session's thread
    d.run("CF1016", [&] { done = true; });
    // Each pump round moves the fake queues on by a second, so the pauses between API attempts
    // pass without real waiting.
    ASSERT_TRUE(h.pumpUntil([&] {
        h.tp.queues->advance(1s);
        return done.load();
    }));
    EXPECT_TRUE(d.shouldTrigger());
}

// One CA serves the whole suite. The API server answers apiAnswer to every request. The probe
// server answers vendorStatus with "Success" to "/hotspot" requests and targetStatus otherwise.
// The servers answer on their own threads, so tests change these fields under `mutex`.
class DynahostRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = new TestCA; }
    static void TearDownTestSuite() { delete ca; }

    void SetUp() override {
        // The harness trusts the suite CA so its TLS connections to both loopback servers succeed.
        h.trustCA(ca->caFile());
        api = std::make_unique<LoopbackHttpsServer>(*ca, [this](const std::string&) {
            std::lock_guard lock(mutex);
            return apiAnswer;
        });
        probes = std::make_unique<LoopbackHttpsServer>(*ca, [this](const std::string& r) {
            std::lock_guard lock(mutex);
            return r.starts_with("GET /hotspot") ? httpAnswer(vendorStatus, {}, "Success") : httpAnswer(targetStatus, {}, "");
        });
        h.env->settings.configApiURL = api->url("/api/config");
        h.env->settings.captivePortalURL = probes->url("/hotspot-detect.html");
        // Touched for its effect, so the shared web view controller exists before discovery
        // schedules a navigation.
        h.context().sharedWebViewController();
    }

    // Runs discovery for `code` to its end and lets the navigation it schedules happen.
    void discover(const std::string& code) {
        auto& d = *h.context().dynahost();
        // Every caller relies on the gate being open; the allow-list test advances the queues 5s
        // between runs for this.
        ASSERT_TRUE(d.shouldTrigger());
        std::atomic<bool> done{false};  // set on the session's thread
        d.run(code, [&] { done = true; });
        ASSERT_TRUE(h.pumpUntil([&] {
            h.tp.queues->advance(100ms);
            return done.load();
        }));
        // 200ms more lets the navigation scheduled at the end of discovery run before the test
        // checks loads and reloads.
        h.tp.queues->advance(200ms);
    }

    static inline TestCA* ca = nullptr;
    WebHarness h;
    std::mutex mutex;
    // By default the API answers 200 with JSON naming "h2.test".
    std::string apiAnswer = httpAnswer(200, {{"Content-Type", "application/json"}}, aliasJson("h2.test"));
    int vendorStatus = 200, targetStatus = 200;
    std::unique_ptr<LoopbackHttpsServer> api, probes;
    // The service host's own probe ("https://svc.test") finds no such host: not a 403.
    std::string host1 = kServiceHost;
};

// CF1016 skips the probes and asks the API once. The new host is adopted and stored, the
// navigation generation rises to 1, and the page loads again on "h2.test" with its path and query
// kept.
TEST_F(DynahostRunTest, Cf1016AsksTheApiAtOnceAndMovesTheWebViewToTheNewHost) {
    auto& view = h.webView();
    view.startProvisional("qlvxs://" + host1 + "/index.php/my-account/?tab=2");
    auto before = view.loads.size();
    discover("CF1016");
    EXPECT_TRUE(probes->requests().empty()) << "no reachability check for CF1016";
    EXPECT_EQ(api->requests().size(), 1u);
    EXPECT_EQ(h.state.currentServiceHost.load(), "h2.test");
    EXPECT_EQ(h.recorded->storedAliases, std::vector<std::string>{"h2.test"});
    EXPECT_EQ(h.context().dynahost()->navigationGeneration(), 1);
    ASSERT_EQ(view.loads.size(), before + 1);
    EXPECT_EQ(view.loads.back().url, "qlvxs://h2.test/index.php/my-account/?tab=2");
}

// CONN_FAILED probes first. Only the vendor probe reaches the probe server, since the service
// host's own probe finds no such host. The API is then asked and the page moves as with CF1016.
TEST_F(DynahostRunTest, ConnFailedChecksReachabilityFirstThenMoves) {
    auto& view = h.webView();
    view.startProvisional("qlvxs://" + host1 + "/index.php/QUILVEX/");
    discover("CONN_FAILED");
    EXPECT_EQ(probes->requests().size(), 1u) << "the vendor probe; the service host's probe found no host";
    EXPECT_EQ(api->requests().size(), 1u);
    EXPECT_EQ(h.state.currentServiceHost.load(), "h2.test");
    EXPECT_EQ(view.loads.back().url, "qlvxs://h2.test/index.php/QUILVEX/");
}

// When the service host answers 403, it counts as reachable, so the API is never asked. The page
// is only reloaded and the host stays as it was.
TEST_F(DynahostRunTest, ConnFailedWithTheHostRefusingOnlyReloads) {
    targetStatus = 403;
    // The probe server stands in for the service host, which refuses with 403.
    host1 = "localhost:" + std::to_string(probes->port());
    h.state.currentServiceHost.store(host1);
    auto reloads = h.webView().reloads;
    discover("CONN_FAILED");
    EXPECT_TRUE(api->requests().empty());
    EXPECT_EQ(h.webView().reloads, reloads + 1);
    EXPECT_EQ(h.state.currentServiceHost.load(), host1);
}

// An alias equal to the current host is still stored, but it causes a reload, and the navigation
// generation stays 0.
TEST_F(DynahostRunTest, TheSameHostIsStoredAndReloadedWithoutANewGeneration) {
    apiAnswer = httpAnswer(200, {}, aliasJson(host1));
    h.webView().startProvisional("qlvxs://" + host1 + "/index.php/QUILVEX/");
    auto reloads = h.webView().reloads;
    discover("CF1016");
    EXPECT_EQ(h.recorded->storedAliases, std::vector<std::string>{host1});
    EXPECT_EQ(h.context().dynahost()->navigationGeneration(), 0);
    EXPECT_EQ(h.webView().reloads, reloads + 1);
}

// One bad answer must not break the client for good: it is neither adopted nor stored.
TEST_F(DynahostRunTest, OnlyAHostNameInsideTheAllowListIsAdopted) {
    // Rejected shapes: empty, a space, a slash, a host outside the allow list, a port, a path, a
    // label starting with '-', and user info. "node3.alias.test" is adopted at the end of the
    // test, so "alias.test" names are inside the list.
    for (const char* bad : {"", "a b", "x/y", "evil.example", "h2.test:443", "h2.test/.alias.test",
                                   "-x.alias.test", "a@h2.test"}) {
        {
            std::lock_guard lock(mutex);
            apiAnswer = httpAnswer(200, {}, aliasJson(bad));
        }
        auto before = api->requests().size();
        discover("CF1016");
        // A refused alias counts as a failed attempt, so each discovery makes the full three API
        // requests.
        EXPECT_EQ(api->requests().size(), before + 3) << "\"" << bad << "\" counts as a failed attempt";
        EXPECT_EQ(h.state.currentServiceHost.load(), host1) << bad;
        EXPECT_TRUE(h.recorded->storedAliases.empty()) << bad;
        // Five seconds is past the cooldown, which is still closed at 3s, so the next discover
        // finds the gate open.
        h.tp.queues->advance(5s);  // past the cooldown for the next case
    }
    {
        std::lock_guard lock(mutex);
        apiAnswer = httpAnswer(200, {}, aliasJson("node3.alias.test"));
    }
    discover("CF1016");
    EXPECT_EQ(h.state.currentServiceHost.load(), "node3.alias.test");
    // The check ignores case, and an empty list matches nothing.
    EXPECT_TRUE(Dynahost::isServiceHost("H2.test", {"h2.test"}));
    EXPECT_FALSE(Dynahost::isServiceHost("h2.test", {}));
}

// A body without ServerAlias fails each attempt; three attempts are made, one second apart.
TEST_F(DynahostRunTest, AFailingApiIsAskedThreeTimesOneSecondApart) {
    apiAnswer = httpAnswer(200, {}, R"({"other":1})");
    auto& d = *h.context().dynahost();
    // The answer arrives on the session's thread.
    std::mutex resultMutex;
    // The callback runs on the session's thread, so the result is read and written only under
    // resultMutex.
    std::optional<Dynahost::FetchResult> result;
    auto keep = [&](Dynahost::FetchResult r) {
        std::lock_guard lock(resultMutex);
        result = std::move(r);
    };
    auto answered = [&] {
        std::lock_guard lock(resultMutex);
        return result.has_value();
    };
    d.fetchServerAlias(keep);
    ASSERT_TRUE(h.pumpUntil([&] { return api->requests().size() == 1; }));
    // Real time passes while the fake clock stays still, so no second request may go out.
    h.pumpUntil([&] { return false; }, 100ms);
    EXPECT_EQ(api->requests().size(), 1u) << "the second attempt waits for the clock";
    h.tp.queues->advance(1s);
    // Other timers (the page loader's) are pending too: the pause is the one that comes on top.
    const auto otherTimers = h.tp.queues->pendingTimers();
    ASSERT_TRUE(h.pumpUntil([&] { return api->requests().size() == 2; }));
    // The pause before attempt 3 starts once the second answer is in, however long that takes.
    ASSERT_TRUE(h.pumpUntil([&] { return h.tp.queues->pendingTimers() > otherTimers; }));
    h.tp.queues->advance(1s);
    ASSERT_TRUE(h.pumpUntil([&] { return answered(); }));
    EXPECT_EQ(api->requests().size(), 3u);
    EXPECT_EQ(std::get<Error>(*result).message, "ServerAlias not found in JSON");

    {
        std::lock_guard lock(mutex);
        apiAnswer = httpAnswer(503, {}, "busy");
    }
    // The earlier pump lambdas read `result` under the lock; here no run is in flight, so it is
    // reset directly.
    result.reset();
    d.fetchServerAlias(keep);
    ASSERT_TRUE(h.pumpUntil([&] {
        h.tp.queues->advance(1s);
        return answered();
    }));
    // A non-OK status ends in an Error whose code is that status and whose message carries the
    // body.
    EXPECT_EQ(std::get<Error>(*result), (Error{"FetchHostError", 503, "Non-OK response: 503, body: busy"}));
}

// The whole chain: a page request through the real proxy fails at the origin, the proxy's
// error starts discovery and the web view moves to the new host.
TEST_F(DynahostRunTest, AProxyErrorMovesTheWebViewToTheNewHost) {
    // The origin port is a free one with nothing listening, so the proxy answers with a
    // CONN_FAILED error. The list gives the hosts the proxy accepts.
    h.startProxy(freePort(), ca->caFile(), {host1, "h2.test"});
    h.setConnected(true);
    auto& view = h.webView();
    view.startProvisional("qlvxs://" + host1 + "/index.php/QUILVEX/");
    // The task's proxy error response starts discovery, which ends in the load checked below.
    auto task = view.startTask("qlvxs://" + host1 + "/index.php/QUILVEX/");
    ASSERT_TRUE(h.pumpUntil([&] {
        h.tp.queues->advance(100ms);
        return view.loads.size() >= 1 && view.loads.back().url == "qlvxs://h2.test/index.php/QUILVEX/";
    }));
    EXPECT_EQ(headerValue(task->response()->headers, "X-Proxy-Error"), "CONN_FAILED");
    EXPECT_EQ(h.context().dynahost()->navigationGeneration(), 1);
    // The request is a GET, and a failed GET raises no alert.
    EXPECT_EQ(h.alertCount(), 0u) << "a GET shows no alert";
}

}  // namespace
}  // namespace quilvex

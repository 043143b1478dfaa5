/*
 * Builds the shared fixtures for the web tests: a raw HTTP answer text, a loopback HTTPS server
 * that answers each request through a callback, and WebHarness. The harness wires a front-end
 * environment from the test platform's clock, queues and temporary directory, the fake engine and
 * settings. Its side-effect callbacks append to recorded under its mutex. The context is created
 * on first use. The destructor clears the engine's views, drops both sessions and stops any proxy
 * before the members are destroyed.
 */
#include "WebTestSupport.h"

#include "platform/BufferedSchemeTask.h"

#include <thread>

namespace quilvex::testing {

// The reason phrase is always "X" and Content-Length is always appended from the body size;
// httpAnswer(204, {}, "") gives "HTTP/1.1 204 X\r\nContent-Length: 0\r\n\r\n".
std::string httpAnswer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// The certificate is issued for localhost. Each connection loops over requests until readRequest
// returns empty, so a client keeping the connection alive can send several requests on one
// connection.
LoopbackHttpsServer::LoopbackHttpsServer(TestCA& ca, Respond respond)
    : origin_(ca.issue("localhost"), [respond = std::move(respond)](ScriptedOrigin::Session& s) {
          for (;;) {
              std::string request = s.readRequest();
              if (request.empty()) return;
              s.send(respond(request));
          }
      }) {}

WebHarness::WebHarness(std::optional<std::filesystem::path> cookieFile) {
    network = std::make_unique<NetworkStatus>(monitor, tp.queues);
    env->clock = tp.clock;
    env->queues = tp.queues;
    env->state = &state;
    env->networkStatus = network.get();
    // Without a given cookie file the store uses data/Cookies.json in the test's temporary
    // directory.
    env->cookies = std::make_shared<CookieStore>(cookieFile ? *cookieFile : tp.dir.path() / "data" / "Cookies.json", tp.clock);
    env->cache = std::make_shared<WvCache>(tp.dir.path() / "caches", tp.platform.bundle, tp.clock);
    env->engine = engine;
    env->pageSession = makePageSession();
    env->sharedSession = makeSharedSession(tp.platform.deployment);
    env->devUUID = kDevUUID;
    env->settings.publicHomePage = "https://quilvex.example/";
    env->settings.developmentHost = "dev.svc.test";
    env->settings.captivePortalURL = "https://captive.test/hotspot-detect.html";
    env->settings.configApiURL = "https://config.test/api/config";
    env->settings.serviceHostPatterns = {kServiceHost, "h2.test", "*.alias.test"};
    // Each callback holds its own copy of recorded and takes its mutex, the same one alertCount
    // reads under.
    auto rec = recorded;
    env->presentAlert = [rec](const std::string& t, const std::string& m) {
        std::lock_guard lock(rec->mutex);
        rec->alerts.emplace_back(t, m);
    };
    env->openURL = [rec](const std::string& url) {
        std::lock_guard lock(rec->mutex);
        rec->openedURLs.push_back(url);
    };
    env->note = [rec](const std::string& line) {
        std::lock_guard lock(rec->mutex);
        rec->notes.push_back(line);
    };
    env->storeServerAlias = [rec](const std::string& host) {
        std::lock_guard lock(rec->mutex);
        rec->storedAliases.push_back(host);
    };
    env->stopConnectionMonitor = [rec] {
        std::lock_guard lock(rec->mutex);
        ++rec->connectionMonitorStops;
    };
    // The service host starts as kServiceHost; tests that simulate a move store another host over
    // it.
    state.currentServiceHost.store(kServiceHost);
}

WebHarness::~WebHarness() {
    // The fake engine keeps its views, whose configuration leads back to the environment.
    engine->views.clear();
    // Sessions first: their threads may still post completions into the context.
    env->pageSession.reset();
    env->sharedSession.reset();
    if (proxy) proxy->stop();
}

WebFrontEndContext& WebHarness::context() {
    if (!context_) context_ = WebFrontEndContext::create(env);
    return *context_;
}

// Runs the queues until idle, so the new path status has reached its observers when this returns.
void WebHarness::setConnected(bool connected) {
    monitor->send(connected ? PathStatus::Satisfied : PathStatus::Unsatisfied);
    tp.queues->runUntilIdle();
}

bool WebHarness::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return tp.queues->pumpUntil(done, limit);
}

void WebHarness::trustCA(const std::string& caFile) {
    UrlSessionSettings settings;
    settings.extraCAFiles = {caFile};
    env->sharedSession = std::make_shared<UrlSession>(std::move(settings));
}

// kServiceHost and each extra host resolve to loopback, served by one thread with fixed time-outs;
// a start error is thrown as runtime_error.
void WebHarness::startProxy(std::uint16_t originPort, const std::string& caFile, std::vector<std::string> extraHosts) {
    ProxySettings s;
    s.originCAFiles = {caFile};
    s.threads = 1;
    s.originPort = originPort;
    s.hostTable = {{kServiceHost, "127.0.0.1"}};
    for (const auto& h : extraHosts) s.hostTable[h] = "127.0.0.1";
    s.connectTimeout = std::chrono::milliseconds(3000);
    s.monitorTimeout = std::chrono::milliseconds(2000);
    s.preflightTimeout = std::chrono::milliseconds(3000);
    proxy = std::make_unique<LocalHTTPSProxy>(state, std::move(s));
    auto error = proxy->startProxyServer();
    if (error) throw std::runtime_error("proxy: " + error->message);
}

std::size_t WebHarness::alertCount() {
    std::lock_guard lock(recorded->mutex);
    return recorded->alerts.size();
}

}  // namespace quilvex::testing

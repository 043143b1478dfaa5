#pragma once
// A web front end built from fakes of the ports (web engine, queues and clock, path monitor)
// and real everything else (cookie store, web cache, UrlSessions), plus loopback HTTPS peers.
#include "network/proxy/ProxyTestSupport.h"
#include "fakes/FakeWebView.h"
#include "fakes/ScriptedPathMonitor.h"
#include "fakes/TestPlatform.h"
#include "network/proxy/LocalHTTPSProxy.h"
#include "web/WebFrontEndContext.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilvex::testing {

inline constexpr const char* kServiceHost = "svc.test";
inline constexpr const char* kDevUUID = "4C4C4544-0042-3510-8048-B4C04F564433-MAC";

// An https answer: status line, headers and body (Content-Length added).
std::string httpAnswer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body);

// A TLS server on loopback for "localhost" that answers each request with `respond`.
class LoopbackHttpsServer {
public:
    using Respond = std::function<std::string(const std::string& request)>;
    LoopbackHttpsServer(TestCA& ca, Respond respond);
    std::uint16_t port() const { return origin_.port(); }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port()) + path; }
    std::vector<std::string> requests() const { return origin_.requests(); }
    int connections() const { return origin_.connections(); }

private:
    ScriptedOrigin origin_;
};

class WebHarness {
public:
    // `cookieFile` absent: a file in the harness's temporary folder.
    explicit WebHarness(std::optional<std::filesystem::path> cookieFile = std::nullopt);
    ~WebHarness();

    // Builds the context over the environment as it is now.
    WebFrontEndContext& context();
    // The web view of the process's controller (created when absent).
    FakeWebView& webView() {
        context().sharedWebViewController();
        return engine->last();
    }

    // Sends the path status to the network monitor.
    void setConnected(bool connected);
    // Runs the manual queues until `done` holds, letting real I/O threads progress; false when
    // `limit` of real time passed first.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The shared session (probes, configuration API) trusts this CA as well.
    void trustCA(const std::string& caFile);
    // A real local proxy towards origins on 127.0.0.1:`originPort` (any host name maps there).
    void startProxy(std::uint16_t originPort, const std::string& caFile, std::vector<std::string> extraHosts = {});

    TestPlatform tp;
    ProcessState state;
    std::shared_ptr<ScriptedPathMonitor> monitor = std::make_shared<ScriptedPathMonitor>();
    std::unique_ptr<NetworkStatus> network;
    std::shared_ptr<FakeWebEngine> engine = std::make_shared<FakeWebEngine>();
    std::shared_ptr<WebEnvironment> env = std::make_shared<WebEnvironment>();
    std::unique_ptr<LocalHTTPSProxy> proxy;

    struct Recorded {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> alerts;
        std::vector<std::string> openedURLs, notes, storedAliases;
        int connectionMonitorStops = 0;
    };
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::size_t alertCount();

private:
    std::shared_ptr<WebFrontEndContext> context_;
};

}  // namespace quilvex::testing

#pragma once
// The local HTTPS proxy: a plain-HTTP server on 127.0.0.1 that the web front end sends page
// requests to. Each request names its destination in its Host header; an allowed host is
// reached over TLS (through the resolver's cached address for the service host, or by name)
// and the origin's whole response is relayed back (see ResponseRelay.h). Origin connections
// are kept open between requests for the same route (OriginPool.h), and the outcome of the
// cached address's preflight test is kept for a while (PreflightVerdicts.h), so a page's
// requests over a slow link pay one round trip each, not four to six.
//
// Threads: one event-loop thread per core runs every client connection and everything it
// opens; health checks run on the proxy's own control thread. startProxyServer(), stop() and
// runHealthChecks() may be called from any thread; they serialise among themselves.
//
// Any local program can connect, so client connections are bounded: a request head must arrive
// within its time-out, an idle keep-alive connection closes after its own, and past the
// connection bound the longest-idle connection is closed for a new one.
#include "platform/Clock.h"
#include "platform/Deployment.h"
#include "platform/Error.h"
#include "platform/FailureLog.h"
#include "platform/ProcessState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex {

struct ProxySettings {
    // Host patterns allowed after `currentServiceHost` ("*.domain" allows the domain and its
    // subdomains). Default: the deployment's proxyAllowList.
    std::vector<std::string> allowPatterns;
    // PEM trust anchors added to the system trust store for origin connections.
    std::vector<std::string> originCAFiles;
    // Handshake monitor (counted from the start of the preflight's TCP connect and also its
    // TCP connect time-out), whole preflight, final connect, and origin idle time-outs.
    std::chrono::milliseconds monitorTimeout{5000};
    std::chrono::milliseconds preflightTimeout{8000};
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds healthCheckTimeout{60000};
    // Client side: the first request head must be complete within requestHeadTimeout; a
    // keep-alive connection waits keepAliveTimeout for (the whole head of) its next request.
    std::chrono::milliseconds requestHeadTimeout{10000};
    std::chrono::milliseconds keepAliveTimeout{30000};
    // Client connections held at once (each also holds an origin connection while busy).
    std::size_t maxClientConnections = 256;
    // Event-loop threads; 0: one per core.
    unsigned threads = 0;
    // Listening port on 127.0.0.1; 0: chosen by the system.
    std::uint16_t listenPort = 0;
    // Port of the origins (HTTPS).
    std::uint16_t originPort = 443;
    // Keep origin connections open between requests: a connection whose response ended
    // cleanly with keep-alive on both sides serves the next request over the same route.
    // How many are kept follows demand: pooledPerRoute per route and pooledTotal in all stay
    // for originKeepAlive idle (shorter than origins' own time-outs); what a busy moment returned
    // beyond that, up to pooledCeiling, stays while it is used and is closed after
    // spareKeepAlive unused. Closed and expired connections are looked for every
    // poolSweepInterval.
    bool reuseOriginConnections = true;
    std::chrono::milliseconds originKeepAlive{20000};
    std::size_t pooledPerRoute = 8;
    std::size_t pooledTotal = 32;
    std::size_t pooledCeiling = 128;
    std::chrono::milliseconds spareKeepAlive{3000};
    std::chrono::milliseconds poolSweepInterval{2000};
    // How long the preflight's outcome for a cached address is kept (0: tested for every request).
    std::chrono::milliseconds preflightVerdictTime{30000};
    // Time for the kept connections and verdicts; null: the system clock.
    std::shared_ptr<const Clock> clock;
    // Where failures the proxy absorbs leave a line (a kept connection found dead and the
    // request sent again); null: nowhere.
    std::shared_ptr<FailureLog> failures;
    // Resume TLS sessions towards origins (the certificate is verified on every full handshake;
    // a session is only kept after one succeeded for that very host name).
    bool sessionResumption = true;
    // For tests only: names looked up here instead of the system resolver (name -> IP).
    std::map<std::string, std::string> hostTable;
    // The resolver's own health check, run by runHealthChecks() after the proxy's.
    std::function<void()> resolverHealthCheck;

    static ProxySettings fromDeployment(const Deployment& deployment);
};

// Whether `host` (the whole Host header value) matches one of `patterns`: "*.d" matches "d" and
// any name ending in ".d"; any other pattern only the same name. Letter case is ignored; a
// value that is not a valid host name ("evil.test/.d", "d:443", "a@d") never matches.
bool isAllowedHost(const std::vector<std::string>& patterns, std::string_view host);

class LocalHTTPSProxy {
public:
    // Reads `currentServiceHost`, `cachedIP` and `vpnFlag` from `state` for every request and
    // writes `proxyPort` when it listens. `state` must outlive the proxy.
    LocalHTTPSProxy(ProcessState& state, ProxySettings settings);
    ~LocalHTTPSProxy();
    LocalHTTPSProxy(const LocalHTTPSProxy&) = delete;
    LocalHTTPSProxy& operator=(const LocalHTTPSProxy&) = delete;

    // Builds a new event-loop group and listening socket (replacing any earlier ones) and sets
    // `proxyPort`. Returns the error when the TLS set-up or the bind fails (no server then).
    std::optional<Error> startProxyServer();
    // Closes the listener and every connection and joins the threads; `proxyPort` becomes 0.
    void stop();
    // Asks the proxy's own "/healthcheck"; a refused connection rebuilds the proxy. Then runs
    // the resolver's health check. Returns at once: the check runs on the proxy's control
    // thread, one at a time, and `done` (if any) is called there when it is over.
    void runHealthChecks(std::function<void()> done = {});

    std::uint16_t port() const;
    bool running() const;

    // Request connections' TLS handshakes since the last start, and how many resumed a session.
    struct OriginHandshakes {
        std::size_t total = 0;
        std::size_t resumed = 0;
    };
    OriginHandshakes originHandshakes() const;
    // Origin connections kept open for the next request.
    std::size_t pooledOriginConnections() const;

    // The network path changed: kept origin connections are closed and the preflight is run
    // again for the next request. Any thread.
    void networkPathChanged();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex

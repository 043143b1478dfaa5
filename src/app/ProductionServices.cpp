// The services of this build. Each subsystem's real service takes the place of its inert
// stand-in here as it lands; the stand-ins do nothing and report nothing.
#include "app/Application.h"
#include "app/production/RingLogging.h"
#include "app/production/FrontEnds.h"
#include "app/production/SelfUpdate.h"
#include "app/production/TunnelServices.h"
#include "diagnostics/NetworkStatus.h"
#include "network/dns/CurlDohTransport.h"
#include "network/dns/LocalDNSProxy.h"
#include "network/dns/NetworkStatusConnectivity.h"
#include "network/proxy/LocalHTTPSProxy.h"
#include "platform/LoginItem.h"
#include "web/WebEnvironment.h"
#include "web/cache/WvCache.h"
#include "web/dynahost/Dynahost.h"
#include "web/fpserver/FPServer.h"
#include "tunnel-config/device/DevUUIDManager.h"

namespace quilvex {

namespace {

// Touching the shared instance starts the path monitor.
struct SharedNetworkMonitor final : NetworkMonitorService {
    void start() override {
        // Connections and the preflight outcome kept for the old path are not trusted on a new one.
        NetworkStatus::shared().observePathChanges([proxy = std::weak_ptr(proxy)](PathStatus) {
            if (auto p = proxy.lock()) p->networkPathChanged();
        });
    }
    std::shared_ptr<LocalHTTPSProxy> proxy;
};
// The resolver reaches the shared network status only when it first waits, so building it
// does not start the path monitor: start-up does that at its own step.
struct LazyNetworkConnectivity final : dns::ConnectivityWaiter {
    explicit LazyNetworkConnectivity(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
    void waitUntilConnected(std::function<void(bool)> done) override {
        dns::NetworkStatusConnectivity(NetworkStatus::shared(), queue).waitUntilConnected(std::move(done));
    }
    std::shared_ptr<Queue> queue;
};
// The DoH resolver with its local DNS server on 127.0.0.1.
struct DohResolver final : ResolverService {
    DohResolver(Platform& platform, ProcessState& state) : failures(platform.failureLog) {
        const Deployment& d = platform.deployment;
        dns::LocalDNSProxySettings settings;
        settings.probeDomain = d.resolverProbeDomain;
        proxy = dns::LocalDNSProxy::create(
            *platform.queues, state, platform.random,
            std::make_shared<LazyNetworkConnectivity>(platform.queues->global()),
            std::make_shared<dns::CurlDohTransport>(dns::CurlDohSettings::fromDeployment(d)), settings);
    }
    void startLocalDNS() override {
        if (!proxy->startLocalDNS()) failures->write("Local DNS server: no port could be bound; resolver stopped");
    }
    void runHealthCheck() override {
        proxy->performHealthCheck(std::chrono::milliseconds(800),
                                  [failures = failures, handle = proxy->healthCheckHandler()](bool healthy) {
                                      if (!healthy) failures->write("Local DNS server: health check failed; restarting");
                                      handle(healthy);
                                  });
    }
    void stop() override { proxy->stop(); }
    std::shared_ptr<dns::LocalDNSProxy> proxy;
    std::shared_ptr<FailureLog> failures;
};
// The login item helper as an XDG autostart entry.
struct AutostartLoginItem final : LaunchAtLoginService {
    explicit AutostartLoginItem(const Platform& platform)
        : item(makeLoginItemService(platform.locations, *platform.bundle)) {}
    bool setLaunchAtLogin(bool enabled) override { return quilvex::setLaunchAtLogin(*item, enabled); }
    std::unique_ptr<LoginItemService> item;
};
struct DiskWebCache final : WebCacheService {
    explicit DiskWebCache(std::shared_ptr<WvCache> c) : cache(std::move(c)) {}
    void installCache() override { cache->installCache(); }
    void cleanup(int days) override { cache->cleanup(days); }
    std::shared_ptr<WvCache> cache;
};
struct LocalFrontPage final : FrontPageService {
    explicit LocalFrontPage(std::shared_ptr<FPServer> s) : server(std::move(s)) {}
    void start() override { server->start(); }
    void stop() override { server->stop(); }
    std::shared_ptr<FPServer> server;
};
struct HTTPSProxy final : ProxyService {
    HTTPSProxy(ProcessState& state, const Platform& platform)
        : proxy(std::make_shared<LocalHTTPSProxy>(state, settingsFor(platform))),
          global(platform.queues->global()), failures(platform.failureLog) {}
    static ProxySettings settingsFor(const Platform& platform) {
        auto settings = ProxySettings::fromDeployment(platform.deployment);
        settings.failures = platform.failureLog;
        return settings;
    }
    void startProxyServer() override {
        if (auto error = proxy->startProxyServer()) failures->write("Proxy: cannot start: " + error->message);
    }
    void close() override { proxy->stop(); }
    // The check waits for the proxy's own answer: off the main queue.
    void runHealthCheck() override {
        global->async([proxy = proxy, failures = failures] {
            auto before = proxy->port();
            proxy->runHealthChecks();
            auto after = proxy->port();
            if (after == 0) failures->write("Proxy: not listening after the health check");
            else if (after != before) failures->write("Proxy: health check rebuilt the listener");
        });
    }
    std::shared_ptr<LocalHTTPSProxy> proxy;
    std::shared_ptr<Queue> global;
    std::shared_ptr<FailureLog> failures;
};
// The alias sealed with the device identity in the app-group defaults.
// A stored alias that is no service host (kept by an older version) is not restored: the
// built-in host is used and stored over it.
struct DeviceServerAlias final : ServerAliasService {
    explicit DeviceServerAlias(const Platform& platform)
        : manager(platform.groupDefaults),
          patterns(WebSettings::fromDeployment(platform.deployment).serviceHostPatterns) {}
    std::optional<std::string> loadServerAlias() override {
        auto alias = manager.loadServerAlias();
        if (alias && !Dynahost::isServiceHost(*alias, patterns)) return std::nullopt;
        return alias;
    }
    void storeServerAlias(const std::string& host) override { manager.storeServerAlias(host); }
    DevUUIDManager manager;
    std::vector<std::string> patterns;
};

}  // namespace

AppServices makeProductionServices(Platform& platform, ProcessState& state, std::shared_ptr<UI> ui,
                                   std::function<std::shared_ptr<Window>()> alertWindow) {
    AppServices s;
    auto networkMonitor = std::make_shared<SharedNetworkMonitor>();
    s.networkMonitor = networkMonitor;
    auto resolver = std::make_shared<DohResolver>(platform, state);
    s.resolver = resolver;
    auto tunnels = makeTunnelServices(platform);
    s.systemExtensions = tunnels.systemExtensions;
    auto logging = std::make_shared<RingLogging>(platform);
    s.logging = logging;
    s.loginItem = std::make_shared<AutostartLoginItem>(platform);
    // The process's shared cache and front page server come from this context.
    auto cache = std::make_shared<WvCache>(platform);
    WvCache::setShared(cache);
    s.webCache = std::make_shared<DiskWebCache>(cache);
    auto frontPage = std::make_shared<FPServer>(platform);
    FPServer::setShared(frontPage);
    s.frontPage = std::make_shared<LocalFrontPage>(frontPage);
    auto proxy = std::make_shared<HTTPSProxy>(state, platform);
    networkMonitor->proxy = proxy->proxy;
    s.proxy = proxy;
    s.serverAlias = std::make_shared<DeviceServerAlias>(platform);
    auto frontEnds = makeFrontEnds(
        platform, state,
        {ui, std::move(alertWindow), [logs = logging->logs()](const std::string& line) { logs->writeLine(line); }, cache,
         frontPage, s.serverAlias,
         [proxy = resolver->proxy](const std::string& name, std::function<void(std::optional<std::string>)> done) {
             proxy->queryDNS(name, [done = std::move(done)](std::optional<std::string> address, auto, auto) {
                 done(std::move(address));
             });
         },
         {}});
    s.connectionMonitor = frontEnds.connectionMonitor;
    s.makeWebFrontEnd = frontEnds.makeWebFrontEnd;
    s.tunnelsManagerFactory = tunnels.factory;
    s.statusUI = frontEnds.statusUI;
    s.helperRegistration = makeSelfUpdate(platform, state, logging->logs());
    return s;
}

}  // namespace quilvex

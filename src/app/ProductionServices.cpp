// The services of this build. Each subsystem's real service takes the place of its inert
// stand-in here as it lands; the stand-ins do nothing and report nothing.
#include "app/Application.h"
#include "app/production/TunnelServices.h"
#include "diagnostics/NetworkStatus.h"
#include "diagnostics/logger/Logger.h"
#include "network/dns/CurlDohTransport.h"
#include "network/dns/LocalDNSProxy.h"
#include "network/dns/NetworkStatusConnectivity.h"
#include "network/proxy/LocalHTTPSProxy.h"
#include "platform/LoginItem.h"
#include "web/cache/WvCache.h"
#include "web/fpserver/FPServer.h"
#include "tunnel-config/device/DevUUIDManager.h"

namespace quilvex {

namespace {

// Touching the shared instance starts the path monitor.
struct SharedNetworkMonitor final : NetworkMonitorService {
    void start() override { NetworkStatus::shared(); }
};
// The DoH resolver with its local DNS server on 127.0.0.1.
struct DohResolver final : ResolverService {
    DohResolver(Platform& platform, ProcessState& state) {
        const Deployment& d = platform.deployment;
        dns::LocalDNSProxySettings settings;
        settings.probeDomain = d.resolverProbeDomain;
        proxy = dns::LocalDNSProxy::create(
            *platform.queues, state, platform.random,
            std::make_shared<dns::NetworkStatusConnectivity>(NetworkStatus::shared(), platform.queues->global()),
            std::make_shared<dns::CurlDohTransport>(dns::CurlDohSettings::fromDeployment(d)), settings);
    }
    void startLocalDNS() override { proxy->startLocalDNS(); }
    void runHealthCheck() override {
        proxy->performHealthCheck(std::chrono::milliseconds(800), proxy->healthCheckHandler());
    }
    void stop() override { proxy->stop(); }
    std::shared_ptr<dns::LocalDNSProxy> proxy;
};
// The global logger over the ring file in the app-group container.
struct RingLogging final : LoggingService {
    explicit RingLogging(const Platform& platform) : logs(std::make_shared<GlobalLogger>(platform)) {}
    void configureGlobal(const std::string& tag, std::optional<std::filesystem::path> file) override {
        logs->configureGlobal(tag, file);
    }
    void clearRing() override {
        if (auto logger = logs->logger()) {
            logger->clear();
            // The clear would otherwise erase the version line configureGlobal just wrote.
            logs->writeVersionLine();
        }
    }
    void writeLogDump() override { logs->writeLogDump(); }
    std::shared_ptr<GlobalLogger> logs;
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
        : proxy(std::make_shared<LocalHTTPSProxy>(state, ProxySettings::fromDeployment(platform.deployment))),
          global(platform.queues->global()) {}
    void startProxyServer() override { proxy->startProxyServer(); }
    void close() override { proxy->stop(); }
    // The check waits for the proxy's own answer: off the main queue.
    void runHealthCheck() override {
        global->async([proxy = proxy] { proxy->runHealthChecks(); });
    }
    std::shared_ptr<LocalHTTPSProxy> proxy;
    std::shared_ptr<Queue> global;
};
// The alias sealed with the device identity in the app-group defaults.
struct DeviceServerAlias final : ServerAliasService {
    explicit DeviceServerAlias(const Platform& platform) : manager(platform.groupDefaults) {}
    std::optional<std::string> loadServerAlias() override { return manager.loadServerAlias(); }
    void storeServerAlias(const std::string& host) override { manager.storeServerAlias(host); }
    DevUUIDManager manager;
};
struct InertWebFrontEnd final : WebFrontEnd {
    void setInitClearPeerInDB(bool) override {}
    void sendDeviceReport() override {}
    void disconnectTunnels() override {}
    void tearDown() override {}
};
struct InertConnectionMonitor final : ConnectionMonitorService {
    void networkFailureMon(bool) override {}
    void postActivationMon(bool) override {}
};
struct InertStatusUI final : StatusUIService {
    void create(std::shared_ptr<TunnelList>) override {}
};
struct InertHelperRegistration final : HelperRegistrationService {
    void installHelper(std::function<void(std::string)> completion) override { completion("unavailable"); }
};

}  // namespace

AppServices makeProductionServices(Platform& platform, ProcessState& state) {
    AppServices s;
    s.networkMonitor = std::make_shared<SharedNetworkMonitor>();
    s.resolver = std::make_shared<DohResolver>(platform, state);
    auto tunnels = makeTunnelServices(platform);
    s.systemExtensions = tunnels.systemExtensions;
    s.logging = std::make_shared<RingLogging>(platform);
    s.loginItem = std::make_shared<AutostartLoginItem>(platform);
    // The process's shared cache and front page server come from this context.
    auto cache = std::make_shared<WvCache>(platform);
    WvCache::setShared(cache);
    s.webCache = std::make_shared<DiskWebCache>(cache);
    auto frontPage = std::make_shared<FPServer>(platform);
    FPServer::setShared(frontPage);
    s.frontPage = std::make_shared<LocalFrontPage>(frontPage);
    s.proxy = std::make_shared<HTTPSProxy>(state, platform);
    s.serverAlias = std::make_shared<DeviceServerAlias>(platform);
    s.makeWebFrontEnd = [] { return std::make_shared<InertWebFrontEnd>(); };
    s.connectionMonitor = std::make_shared<InertConnectionMonitor>();
    s.tunnelsManagerFactory = tunnels.factory;
    s.statusUI = std::make_shared<InertStatusUI>();
    s.helperRegistration = std::make_shared<InertHelperRegistration>();
    return s;
}

}  // namespace quilvex

// The services of this build. Each subsystem's real service takes the place of its inert
// stand-in here as it lands; the stand-ins do nothing and report nothing.
#include "app/Application.h"
#include "diagnostics/NetworkStatus.h"

namespace quilvex {

namespace {

// Touching the shared instance starts the path monitor.
struct SharedNetworkMonitor final : NetworkMonitorService {
    void start() override { NetworkStatus::shared(); }
};
struct InertResolver final : ResolverService {
    void startLocalDNS() override {}
    void runHealthCheck() override {}
    void stop() override {}
};
struct InertSystemExtensions final : SystemExtensionService {
    void submitActivationRequest(const std::string&) override {}
    void startLoader(const std::string&) override {}
};
struct InertLogging final : LoggingService {
    void configureGlobal(const std::string&, std::optional<std::filesystem::path>) override {}
    void clearRing() override {}
    void writeLogDump() override {}
};
struct InertLoginItem final : LaunchAtLoginService {
    bool setLaunchAtLogin(bool) override { return false; }
};
struct InertWebCache final : WebCacheService {
    void installCache() override {}
    void cleanup(int) override {}
};
struct InertFrontPage final : FrontPageService {
    void start() override {}
    void stop() override {}
};
struct InertProxy final : ProxyService {
    void startProxyServer() override {}
    void close() override {}
    void runHealthCheck() override {}
};
struct InertServerAlias final : ServerAliasService {
    std::optional<std::string> loadServerAlias() override { return std::nullopt; }
    void storeServerAlias(const std::string&) override {}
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
// Until the VPN service exists there are no stored configurations: an empty tunnel list.
struct EmptyTunnelsManager final : TunnelsManager {
    std::size_t numberOfTunnels() const override { return 0; }
    TunnelStatus tunnelStatus(std::size_t) const override { return TunnelStatus::inactive; }
    void clearActivationDelegate() override {}
};
struct EmptyTunnelsManagerFactory final : TunnelsManagerFactory {
    explicit EmptyTunnelsManagerFactory(std::shared_ptr<Queue> main) : main_(std::move(main)) {}
    void create(std::function<void(Result)> completion) override {
        main_->async([completion = std::move(completion)] { completion(std::make_shared<EmptyTunnelsManager>()); });
    }
    std::shared_ptr<Queue> main_;
};
struct InertStatusUI final : StatusUIService {
    void create(std::shared_ptr<TunnelsManager>) override {}
};
struct InertHelperRegistration final : HelperRegistrationService {
    void installHelper(std::function<void(std::string)> completion) override { completion("unavailable"); }
};

}  // namespace

AppServices makeProductionServices(Platform& platform, ProcessState&) {
    AppServices s;
    s.networkMonitor = std::make_shared<SharedNetworkMonitor>();
    s.resolver = std::make_shared<InertResolver>();
    s.systemExtensions = std::make_shared<InertSystemExtensions>();
    s.logging = std::make_shared<InertLogging>();
    s.loginItem = std::make_shared<InertLoginItem>();
    s.webCache = std::make_shared<InertWebCache>();
    s.frontPage = std::make_shared<InertFrontPage>();
    s.proxy = std::make_shared<InertProxy>();
    s.serverAlias = std::make_shared<InertServerAlias>();
    s.makeWebFrontEnd = [] { return std::make_shared<InertWebFrontEnd>(); };
    s.connectionMonitor = std::make_shared<InertConnectionMonitor>();
    s.tunnelsManagerFactory = std::make_shared<EmptyTunnelsManagerFactory>(platform.queues->main());
    s.statusUI = std::make_shared<InertStatusUI>();
    s.helperRegistration = std::make_shared<InertHelperRegistration>();
    return s;
}

}  // namespace quilvex

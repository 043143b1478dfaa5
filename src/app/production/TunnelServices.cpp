/*
 * Builds the shell's tunnels-manager factory and system-extension service over one VPN layer that
 * both share. Both hold the same VpnLayerShare, so the LinuxVpnService and the TunnelEnvironment
 * built on it are made on first use by either service and then reused. The factory loads the
 * tunnels manager asynchronously and turns a load error into an Error with a localized message.
 * The extension service submits activation requests with a delegate that ignores every answer, and
 * it runs a loader.
 */
#include "app/production/TunnelServices.h"

#include "platform/LibsecretSecretStore.h"
#include "platform/LinuxVpnService.h"
#include "tunnel-management/SysExLoader.h"
#include "tunnel-management/TunnelsManager.h"

namespace quilvex {

namespace {

// One VPN layer per process, shared by the manager and the extension requests.
struct VpnLayerShare {
    Platform& platform;
    std::shared_ptr<LinuxVpnService> vpn;
    std::shared_ptr<TunnelEnvironment> env;

    // Made on the first call and kept for every later one.
    std::shared_ptr<LinuxVpnService> service() {
        if (!vpn) {
            vpn = LinuxVpnService::create(LinuxVpnService::pathsFor(*platform.bundle, platform.locations),
                                          platform.queues->main(), platform.notifications, platform.random);
        }
        return vpn;
    }
    std::shared_ptr<TunnelEnvironment> environment() {
        // The environment is built on the same service, so the manager and the extension requests
        // talk to one VPN layer.
        if (!env) env = TunnelEnvironment::make(platform, service(), LibsecretSecretStore::shared());
        return env;
    }
};

struct VpnTunnelsManagerFactory final : TunnelsManagerFactory {
    explicit VpnTunnelsManagerFactory(std::shared_ptr<VpnLayerShare> s) : shared(std::move(s)) {}
    void create(std::function<void(Result)> completion) override {
        auto env = shared->environment();
        // env is captured so its bundle is still there to localize the error text when the load
        // finishes.
        TunnelsManager::load(env, [env, completion = std::move(completion)](TunnelsManager::LoadResult result) {
            if (auto* manager = std::get_if<std::shared_ptr<TunnelsManager>>(&result)) {
                completion(std::shared_ptr<TunnelList>(*manager));
                return;
            }
            const auto& error = std::get<TunnelsManagerError>(result);
            // The system error is kept when there is one, otherwise a default Error. Either way
            // its message becomes the alert text's message.
            Error e = error.systemError.value_or(Error{});
            e.message = error.alertText(*env->bundle).message;
            completion(e);
        });
    }
    std::shared_ptr<VpnLayerShare> shared;
};

// Answers of the application's own activation request: none has an effect; a newer
// extension inside the application replaces the installed one.
struct IgnoringRequestDelegate final : SystemExtensionRequestDelegate {
    SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionProperties&,
                                                                const SystemExtensionProperties&) override {
        // A newer extension always replaces the installed one.
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval() override {}
    void requestDidFinish() override {}
    void requestDidFail(const Error&) override {}
    void requestFoundProperties(const std::vector<SystemExtensionProperties>&) override {}
};

struct VpnSystemExtensions final : SystemExtensionService {
    explicit VpnSystemExtensions(std::shared_ptr<VpnLayerShare> s) : shared(std::move(s)) {}
    void submitActivationRequest(const std::string& identifier) override {
        shared->service()->submitActivationRequest(identifier, requestDelegate);
    }
    void startLoader(const std::string& identifier) override {
        // Each call replaces the previous loader, so only the latest one stays alive; it refreshes
        // before it activates.
        loader = std::make_shared<SysExLoader>(identifier, shared->service(), shared->platform.queues->main());
        loader->refresh();
        loader->activate();
    }
    std::shared_ptr<VpnLayerShare> shared;
    std::shared_ptr<IgnoringRequestDelegate> requestDelegate = std::make_shared<IgnoringRequestDelegate>();
    std::shared_ptr<SysExLoader> loader;
};

}  // namespace

TunnelServices makeTunnelServices(Platform& platform) {
    // The share starts empty; service() and environment() fill it on first use.
    auto shared = std::make_shared<VpnLayerShare>(VpnLayerShare{platform, nullptr, nullptr});
    return {std::make_shared<VpnTunnelsManagerFactory>(shared), std::make_shared<VpnSystemExtensions>(shared)};
}

}  // namespace quilvex

/*
 * Builds the environment from the platform's services and the given VPN layer and secret store,
 * and routes log lines to the platform's failure log. A keychain over the store backs the provider
 * protocol adapter. The provider connection is an AppIpcConnection to the system extension inside
 * the application bundle: its socket path comes from the extension's service name, and its
 * executable path from the extension's Info strings. That connection doubles as the environment's
 * provider registration.
 */
#include "tunnel-management/TunnelEnvironment.h"

#include "platform/Platform.h"
#include "tunnel-management/AppIpcConnection.h"
#include "tunnel-management/AppIpcProxy.h"
#include "tunnel-management/ProviderContract.h"

namespace quilvex {

std::shared_ptr<TunnelEnvironment> TunnelEnvironment::make(const Platform& platform, std::shared_ptr<VpnService> vpn,
                                                           std::shared_ptr<SecretStore> store) {
    auto env = std::make_shared<TunnelEnvironment>();
    env->vpn = std::move(vpn);
    env->notifications = platform.notifications;
    env->main = platform.queues->main();
    env->random = platform.random;
    env->bundle = platform.bundle;
    env->appGroupContainer = platform.appGroupContainer;
    // Absorbed tunnel failures land in the diagnostic log with the program's others.
    env->logLine = [failures = platform.failureLog](std::string_view line) { failures->write(line); };
    // Shared, because the exported-object factory below also holds the keychain.
    auto keychain = std::make_shared<const Keychain>(store, platform);
    env->adapter = std::make_shared<ProviderProtocolAdapter>(*keychain);

    auto extensionRoot = provider::extensionBundleForIPC(*platform.bundle);
    Bundle extension(extensionRoot, "en");
    AppIpcConnection::Settings settings;
    settings.socketPath = provider::providerSocketPath(provider::machServiceName(extension));
    // Resolves to Contents/MacOS/ followed by the bundle's executable name, or by
    // kExtensionIdentifier when that key is missing.
    settings.providerExecutable = extensionRoot / "Contents" / "MacOS" /
                                  extension.infoString("CFBundleExecutable").value_or(provider::kExtensionIdentifier);
    auto ipc = std::make_shared<AppIpcConnection>(std::move(settings), platform.queues->makeSerial("AppIpcConnection"));
    // The connection owns this factory, so the factory captures it weakly; a strong capture would
    // form a reference cycle.
    std::weak_ptr<AppIpcConnection> weakIpc = ipc;
    ipc->makeExportedObject = [weakIpc, keychain]() -> std::shared_ptr<AppCommunication> {
        return std::make_shared<AppIpcProxy>(weakIpc, keychain);
    };
    // The IPC connection serves as the ProviderRegistration that startActivation calls.
    env->registration = ipc;
    return env;
}

}  // namespace quilvex

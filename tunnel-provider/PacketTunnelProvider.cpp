#include "PacketTunnelProvider.h"

#include "platform/BoundedFile.h"
#include "platform/Defaults.h"
#include "platform/Files.h"
#include "platform/Platform.h"
#include "platform/ProviderStatusFile.h"
#include "platform/VpnConfigurationCodec.h"
#include "tunnel-config/text/ConfigText.h"
#include "tunnel-management/ProviderContract.h"
#include "tunnel-management/ProviderIpcConnection.h"

#include <openssl/crypto.h>
#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

PacketTunnelProvider::PacketTunnelProvider(Settings settings)
    : settings_(std::move(settings)), statusDir_(providerStatusDir()) {}

std::optional<PacketTunnelProvider::Settings> PacketTunnelProvider::fromArguments(int argc, char** argv,
                                                                                  const fs::path& executable) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--configuration") s.configurationIdentifier = argv[i + 1];
        else if (key == "--activation-attempt-id") s.activationAttemptId = argv[i + 1];
        else return std::nullopt;
    }
    if ((argc - 1) % 2 != 0 || !isValidConfigurationIdentifier(s.configurationIdentifier)) return std::nullopt;
    // …/quilvex.app/Contents/Library/SystemExtensions/X.systemextension/Contents/MacOS/program
    s.extensionBundle = executable.parent_path().parent_path().parent_path();
    s.mainBundle = s.extensionBundle.parent_path().parent_path().parent_path().parent_path();
    s.locations = Locations::fromEnvironment();
    return s;
}

bool PacketTunnelProvider::publish(VpnStatus status) {
    return writeProviderStatus(statusDir_, settings_.configurationIdentifier, {status, ::getpid()});
}

int PacketTunnelProvider::fail(PacketTunnelProviderError error) {
    Bundle main(settings_.mainBundle, "en");
    if (auto group = main.infoString(kAppGroupIdKey)) {
        if (auto container = settings_.locations.appGroupContainer(*group)) {
            // Written before the status: the application reads it when it sees the tunnel down.
            [[maybe_unused]] bool ok = writeFileAtomically(
                *container / provider::kLastErrorFileName,
                settings_.activationAttemptId + "\n" + std::string(rawValue(error)) + "\n", 0600);
        }
    }
    [[maybe_unused]] bool ok = publish(VpnStatus::disconnected);
    return 1;
}

int PacketTunnelProvider::run(const std::function<void()>& waitForStop) {
    if (!publish(VpnStatus::connecting)) return 1;
    auto text = readBoundedFile(settings_.locations.configDir / "vpn" / (settings_.configurationIdentifier + ".json"), 256 * 1024);
    auto stored = text ? decodeStoredVpnConfiguration(*text) : std::nullopt;
    if (!stored || !stored->protocol) return fail(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid);

    Bundle extension(settings_.extensionBundle, "en");
    auto endpoint = std::make_shared<ProviderIpcConnection>(provider::providerSocketPath(provider::machServiceName(extension)),
                                                       provider::clientExecutables(Bundle(settings_.mainBundle, "en")));
    if (!endpoint->listen()) return fail(PacketTunnelProviderError::couldNotStartBackend);

    if (!endpoint->waitForRegistration(settings_.ipcWait) || !endpoint->requestConfig(*stored->protocol))
        return fail(PacketTunnelProviderError::IPCFailure);
    auto config = endpoint->waitForConfig(settings_.ipcWait);
    if (!config) return fail(PacketTunnelProviderError::IPCFailure);
    if (*config == provider::kNoConfigAnswer) return fail(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid);
    bool parsed = true;
    try {
        (void)parseConfigText(*config, stored->localizedDescription);
    } catch (const TunnelConfiguration::ParseError&) {
        parsed = false;
    }
    OPENSSL_cleanse(config->data(), config->size());
    if (!parsed) return fail(PacketTunnelProviderError::savedProtocolConfigurationIsInvalid);

    // The location flag would choose the routes of the data path; read as the contract says.
    Bundle main(settings_.mainBundle, "en");
    if (auto group = main.infoString(kAppGroupIdKey)) {
        JsonFileDefaults groupDefaults(settings_.locations.defaultsFile(*group));
        [[maybe_unused]] bool cnIP = groupDefaults.boolValue(provider::kCNIPFlagKey);
    }

    if (!publish(VpnStatus::connected)) return fail(PacketTunnelProviderError::couldNotSetNetworkSettings);
    waitForStop();
    [[maybe_unused]] bool down = publish(VpnStatus::disconnecting);
    endpoint->close();
    [[maybe_unused]] bool off = publish(VpnStatus::disconnected);
    return 0;
}

}  // namespace quilvex

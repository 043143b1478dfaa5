#pragma once
// The stand-in packet tunnel provider: everything of the provider's contract with the
// application except the data path. It registers the application's connection, asks it for
// the configuration text, parses it with the project's parser, reads "CNIPFlag" and reports
// the tunnel connected; it carries no traffic. On any failure it writes "last-error.txt"
// (attempt id, error raw value) and reports the tunnel disconnected, never connected.
#include "platform/Bundle.h"
#include "platform/Deployment.h"
#include "platform/Locations.h"
#include "platform/TunnelNetwork.h"
#include "platform/VpnService.h"
#include "tunnel-management/TunnelErrors.h"

#include <functional>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quilvex {

class PacketTunnelProvider {
public:
    struct Settings {
        std::string configurationIdentifier;
        std::string activationAttemptId;
        std::filesystem::path extensionBundle;  // …/X.systemextension
        std::filesystem::path mainBundle;       // …/quilvex.app
        Locations locations;
        Deployment deployment;  // from $QUILVEX_DEPLOYMENT, inherited from the application
        std::chrono::milliseconds ipcWait{10000};
    };
    explicit PacketTunnelProvider(Settings settings);

    // Starts the tunnel and, once it is up, serves until `waitForStop` returns. Returns the
    // exit status.
    int run(const std::function<void()>& waitForStop);

    // For the program's arguments: --configuration ID [--activation-attempt-id UUID].
    // The ranges that bypass the tunnel: the deployment's "directRanges" while "CNIPFlag" is set.
    static std::vector<IpPrefix> bypassRanges(bool cnIPFlag, const Deployment& deployment);

    static std::optional<Settings> fromArguments(int argc, char** argv, const std::filesystem::path& executable);

private:
    int fail(PacketTunnelProviderError error);
    [[nodiscard]] bool publish(VpnStatus status);

    Settings settings_;
    std::filesystem::path statusDir_;
    std::vector<IpPrefix> excludedRoutes_;  // for the tunnel's network settings (excludedRoutes)
};

}  // namespace quilvex

#pragma once
// The packet tunnel provider. It registers the application's connection, asks it for the
// configuration text, parses it, resolves the peer's endpoint, builds the protocol engine, gets
// its TUN device and UDP socket through the tunnel network port, reports the tunnel connected
// and carries its packets until stopped; the time of the latest handshake and the bytes moved
// go beside its status (TunnelStatsFile). On any failure of the start it writes
// "last-error.txt" (attempt id, error raw value) and reports the tunnel disconnected, never
// connected. A stop ends it within a second at any moment, start-up included.
#include "diagnostics/logger/Logger.h"
#include "platform/Bundle.h"
#include "platform/Deployment.h"
#include "platform/Locations.h"
#include "platform/TunnelNetwork.h"
#include "platform/VpnService.h"
#include "platform/FailureLog.h"
#include "tunnel-management/TunnelErrors.h"

#include "StopSource.h"

#include <chrono>
#include <functional>
#include <memory>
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

    // Starts the tunnel and, once it is up, serves until `stop` fires. Returns the exit status.
    int run(const tunnel::StopSource& stop);

    // For the program's arguments: --configuration ID [--activation-attempt-id UUID].
    // The ranges that bypass the tunnel: the deployment's "directRanges" while "CNIPFlag" is set.
    static std::vector<IpPrefix> bypassRanges(bool cnIPFlag, const Deployment& deployment);

    static std::optional<Settings> fromArguments(int argc, char** argv, const std::filesystem::path& executable);

private:
    int fail(PacketTunnelProviderError error);
    int stopped();
    void openLog();
    // Waits for `ready` (called with a slice of the time) until `limit`; false on a stop.
    bool waitUnlessStopped(const tunnel::StopSource& stop, std::chrono::milliseconds limit,
                           const std::function<bool(std::chrono::milliseconds)>& ready, bool& gotIt);
    [[nodiscard]] bool publish(VpnStatus status);

    Settings settings_;
    std::filesystem::path statusDir_;
    FailureLog log_;
    std::unique_ptr<Logger> ring_;  // the ring log the failure log writes into; absent without one
    std::vector<IpPrefix> excludedRoutes_;  // for the tunnel's network settings (excludedRoutes)
};

}  // namespace quilvex

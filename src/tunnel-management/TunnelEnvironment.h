#pragma once
// What the tunnels manager and its containers run on: the VPN layer, the main queue, the
// secret-store adapter, the provider registration and the strings of the alerts. Built once
// by the owner (the application or the command-line tool); tests build it from fakes.
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "platform/Random.h"
#include "platform/VpnService.h"
#include "tunnel-config/keychain/ProviderProtocolAdapter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct Platform;

// Registers this program with the tunnel provider for one activation attempt. The completion
// receives "success" or "failure", once, on any thread.
class ProviderRegistration {
public:
    virtual ~ProviderRegistration() = default;
    virtual void registerWithProvider(std::function<void(std::string)> completion) = 0;
};

struct TunnelEnvironment {
    std::shared_ptr<VpnService> vpn;
    std::shared_ptr<NotificationCenter> notifications;  // where the VPN layer posts
    std::shared_ptr<Queue> main;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<const Bundle> bundle;                // alert texts
    std::optional<std::filesystem::path> appGroupContainer;  // where "last-error.txt" appears
    std::shared_ptr<const ProviderProtocolAdapter> adapter;
    std::shared_ptr<ProviderRegistration> registration;  // none: no registration is made
    // One short line for a failure that is absorbed (never a secret).
    std::function<void(std::string_view)> logLine;

    void log(std::string_view line) const {
        if (logLine) logLine(line);
    }

    // The environment of a program in the application bundle: the given VPN layer and secret
    // store, and the provider IPC of the bundle's system extension (found on first use; a
    // broken installation stops the program).
    static std::shared_ptr<TunnelEnvironment> make(const Platform& platform, std::shared_ptr<VpnService> vpn,
                                                   std::shared_ptr<SecretStore> store);
};

}  // namespace quilvex

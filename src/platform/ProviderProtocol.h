#pragma once
// The tunnel-provider protocol of a stored VPN configuration (NETunnelProviderProtocol on
// macOS): which provider runs the tunnel and where it finds its configuration. A plain value;
// the VPN service persists it with the rest of the configuration.
//
// The configuration text itself (it holds the private key) is never meant to live here: the
// protocol carries only the persistent reference of the secret-store item that holds it.
// Configurations stored by old versions carried the text under "WgQuickConfig"; such entries
// are read once and moved into the secret store.
#include "platform/SecretStore.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace quilvex {

// A value of the provider configuration dictionary (property-list scalars).
using ProviderConfigurationValue = std::variant<bool, std::int64_t, double, std::string>;
using ProviderConfiguration = std::map<std::string, ProviderConfigurationValue>;

inline constexpr const char* kProviderConfigurationUidKey = "UID";
inline constexpr const char* kProviderConfigurationLegacyTextKey = "WgQuickConfig";
// Appended to the main bundle identifier to name the tunnel provider.
inline constexpr const char* kProviderBundleSuffix = ".packetTunnelSE";

struct ProviderProtocol {
    // The tunnel provider's bundle identifier (the application's followed by ".packetTunnelSE").
    std::string providerBundleIdentifier;
    // The secret-store item holding the configuration text.
    std::optional<PersistentRef> passwordReference;
    // Provider-specific values: "UID" = the owning user's id; legacy "WgQuickConfig".
    ProviderConfiguration providerConfiguration;
    // Shown to the user: the peer endpoint, "Multiple endpoints" or "Unspecified".
    std::optional<std::string> serverAddress;

    friend bool operator==(const ProviderProtocol&, const ProviderProtocol&) = default;
};

}  // namespace quilvex

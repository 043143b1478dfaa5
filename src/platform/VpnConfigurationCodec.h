#pragma once
// The JSON form of a stored VPN configuration (one file per configuration) and of a provider
// protocol on its own (sent to the application by the tunnel provider). Decoding is strict:
// a wrong type anywhere rejects the whole document.
#include "platform/ProviderProtocol.h"
#include "platform/VpnService.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex {

struct StoredVpnConfiguration {
    std::string identifier;
    std::optional<std::string> localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    std::optional<std::vector<OnDemandRule>> onDemandRules;
    std::optional<ProviderProtocol> protocol;
    friend bool operator==(const StoredVpnConfiguration&, const StoredVpnConfiguration&) = default;
};

std::string encodeStoredVpnConfiguration(const StoredVpnConfiguration& configuration);
std::optional<StoredVpnConfiguration> decodeStoredVpnConfiguration(std::string_view json);

std::string encodeProviderProtocol(const ProviderProtocol& protocol);
std::optional<ProviderProtocol> decodeProviderProtocol(std::string_view json);

}  // namespace quilvex

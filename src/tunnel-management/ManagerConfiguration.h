#pragma once
// A provider manager's tunnel configuration: stored through its protocol (text in the secret
// store) and cached on the manager object itself, so a manager is parsed at most once.
#include "platform/VpnService.h"
#include "tunnel-config/keychain/ProviderProtocolAdapter.h"
#include "tunnel-config/model/TunnelConfiguration.h"

#include <optional>

namespace quilvex {

// Replaces the manager's protocol with a new one for `configuration` (text stored in a new
// secret-store item), sets its description to the name and caches the configuration. The
// previous protocol's item is kept: the stored configuration still points at it until the new
// one is saved, so the caller deletes it only then. False when the text could not be stored:
// the manager is left unchanged.
[[nodiscard]] bool applyConfiguration(TunnelProviderManager& manager, const TunnelConfiguration& configuration,
                                      const ProviderProtocolAdapter& adapter);

// The cached configuration, else the one the protocol stands for (then cached); none without a
// protocol or when its text cannot be read or parsed.
std::optional<TunnelConfiguration> storedConfiguration(TunnelProviderManager& manager,
                                                       const ProviderProtocolAdapter& adapter);

}  // namespace quilvex

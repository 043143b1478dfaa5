/*
 * Keeps a manager's configuration in two places: its protocol, which stands for the stored text,
 * and a shared pointer in its associatedValue that spares later reads from parsing again.
 */
#include "tunnel-management/ManagerConfiguration.h"

#include <memory>

namespace quilvex {

namespace {
using Cached = std::shared_ptr<const TunnelConfiguration>;
}

bool applyConfiguration(TunnelProviderManager& manager, const TunnelConfiguration& configuration,
                        const ProviderProtocolAdapter& adapter) {
    auto protocol = adapter.makeProviderProtocol(configuration);
    // Nothing is written before this check, so a failure leaves the manager as it was.
    if (!protocol) return false;
    manager.protocolConfiguration = std::move(protocol);
    manager.localizedDescription = configuration.name();
    manager.associatedValue = Cached(std::make_shared<const TunnelConfiguration>(configuration));
    return true;
}

std::optional<TunnelConfiguration> storedConfiguration(TunnelProviderManager& manager,
                                                       const ProviderProtocolAdapter& adapter) {
    // any_cast yields null when the value is empty or of another type; only then is the protocol
    // read.
    if (const Cached* cached = std::any_cast<Cached>(&manager.associatedValue); cached && *cached) return **cached;
    if (!manager.protocolConfiguration) return std::nullopt;
    auto configuration =
        adapter.configurationFromProtocol(*manager.protocolConfiguration, manager.localizedDescription.value_or(""));
    if (configuration) manager.associatedValue = Cached(std::make_shared<const TunnelConfiguration>(*configuration));
    return configuration;
}

}  // namespace quilvex

#pragma once
// Between a tunnel configuration and the provider protocol of its stored VPN configuration.
// The configuration text goes into the secret store (Keychain); the protocol keeps only the
// item's reference, the provider's identifier, the owning user id and a server address to
// show. Also moves configurations of old versions, which kept the text inside the protocol,
// into the secret store.
#include "platform/ProviderProtocol.h"
#include "tunnel-config/keychain/Keychain.h"
#include "tunnel-config/model/TunnelConfiguration.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quilvex {

inline constexpr const char* kServerAddressMultiple = "Multiple endpoints";
inline constexpr const char* kServerAddressUnspecified = "Unspecified";

class ProviderProtocolAdapter {
public:
    // `userId`: the id recorded as "UID" (the current user's, getuid()).
    explicit ProviderProtocolAdapter(Keychain keychain);
    ProviderProtocolAdapter(Keychain keychain, std::uint32_t userId);

    // A new protocol for `configuration`, its text stored in a new secret-store item; the
    // item of `previous` (if any) is deleted once the new one is stored. None when the
    // configuration has no name or the text could not be stored (then nothing is written).
    std::optional<ProviderProtocol> makeProviderProtocol(const TunnelConfiguration& configuration,
                                                         const ProviderProtocol* previous = nullptr) const;

    // The configuration the protocol stands for, named `tunnelName`: from the secret-store
    // item, else from a legacy text inside the protocol. None when neither gives a text, or
    // the text found does not parse (a broken item does not fall back to the legacy text).
    std::optional<TunnelConfiguration> configurationFromProtocol(const ProviderProtocol& protocol,
                                                                 const std::string& tunnelName) const;

    // Brings a protocol stored by an older version up to date. True when `protocol` was
    // changed and must be saved. A legacy text is dropped from the protocol only once it is
    // safely in the secret store.
    bool migrateStoredConfiguration(ProviderProtocol& protocol, const std::string& tunnelName) const;

    // "HOST:PORT" of the only peer with an endpoint, "Multiple endpoints" or "Unspecified".
    static std::string serverAddress(const TunnelConfiguration& configuration);

    const Keychain& keychain() const { return keychain_; }

private:
    ProviderConfiguration uidConfiguration() const;

    Keychain keychain_;
    std::uint32_t userId_;
};

}  // namespace quilvex

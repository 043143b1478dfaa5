/*
 * Converts between a TunnelConfiguration and a ProviderProtocol, and keeps the configuration text
 * in the Keychain. makeProviderProtocol renders the text and stores it, replacing the previous
 * protocol's item. It then fills in the provider identifier, a map holding only the UID entry, and
 * an address for display. configurationFromProtocol reads the referenced item first and falls back
 * to legacy text kept in the provider configuration. migrateStoredConfiguration moves that legacy
 * text into the store, or adds a missing UID entry. Every copy of the text this file owns sits in
 * a WipedText, which cleanses it at scope exit.
 */
#include "tunnel-config/keychain/ProviderProtocolAdapter.h"

#include "tunnel-config/text/ConfigText.h"

#include <openssl/crypto.h>
#include <unistd.h>

namespace quilvex {

namespace {

// Configuration text holds the private key: clear our copy once it is in the store.
struct WipedText {
    std::string text;
    ~WipedText() {
        // Skips the cleanse when the string is empty, for example after its contents were moved
        // out.
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// Null when the key is absent or its value is not a string.
const std::string* legacyText(const ProviderProtocol& protocol) {
    auto it = protocol.providerConfiguration.find(kProviderConfigurationLegacyTextKey);
    if (it == protocol.providerConfiguration.end()) return nullptr;
    return std::get_if<std::string>(&it->second);
}

// Only ParseError becomes none; any other exception propagates to the caller.
std::optional<TunnelConfiguration> parse(const std::string& text, const std::string& name) {
    try {
        return parseConfigText(text, name);
    } catch (const TunnelConfiguration::ParseError&) {
        return std::nullopt;
    }
}

}  // namespace

ProviderProtocolAdapter::ProviderProtocolAdapter(Keychain keychain)
    : ProviderProtocolAdapter(std::move(keychain), static_cast<std::uint32_t>(::getuid())) {}

ProviderProtocolAdapter::ProviderProtocolAdapter(Keychain keychain, std::uint32_t userId)
    : keychain_(std::move(keychain)), userId_(userId) {}

ProviderConfiguration ProviderProtocolAdapter::uidConfiguration() const {
    return {{kProviderConfigurationUidKey, static_cast<std::int64_t>(userId_)}};
}

std::string ProviderProtocolAdapter::serverAddress(const TunnelConfiguration& configuration) {
    const Endpoint* only = nullptr;
    for (const auto& peer : configuration.peers()) {
        if (!peer.endpoint) continue;
        // Returns as soon as a second endpoint appears. With peers A (no endpoint), B and C (both
        // with endpoints), the result is Multiple at C; with B alone, it is B's endpoint text.
        if (only) return kServerAddressMultiple;
        only = &*peer.endpoint;
    }
    return only ? only->toText() : kServerAddressUnspecified;
}

std::optional<ProviderProtocol> ProviderProtocolAdapter::makeProviderProtocol(
    const TunnelConfiguration& configuration, const ProviderProtocol* previous) const {
    // The name is required because it goes into the stored item's label and account.
    if (!configuration.name()) return std::nullopt;
    const auto& bundleId = keychain_.bundleIdentifier();
    if (!bundleId) return std::nullopt;
    ProviderProtocol protocol;
    protocol.providerBundleIdentifier = *bundleId + kProviderBundleSuffix;
    WipedText text{configText(configuration)};
    protocol.passwordReference = keychain_.storeConfig(
        text.text, *configuration.name(), previous ? previous->passwordReference : std::nullopt);
    // When the store fails, no protocol is returned and the previous item stays in place.
    if (!protocol.passwordReference) return std::nullopt;
    // Only the UID entry is set, so no configuration text ends up inside the protocol.
    protocol.providerConfiguration = uidConfiguration();
    protocol.serverAddress = serverAddress(configuration);
    return protocol;
}

std::optional<TunnelConfiguration> ProviderProtocolAdapter::configurationFromProtocol(
    const ProviderProtocol& protocol, const std::string& tunnelName) const {
    if (protocol.passwordReference) {
        if (auto stored = keychain_.loadConfig(*protocol.passwordReference)) {
            WipedText text{std::move(*stored)};
            // If the stored text fails to parse, this returns none without trying the legacy text.
            return parse(text.text, tunnelName);
        }
    }
    if (const std::string* legacy = legacyText(protocol)) return parse(*legacy, tunnelName);
    return std::nullopt;
}

bool ProviderProtocolAdapter::migrateStoredConfiguration(ProviderProtocol& protocol,
                                                         const std::string& tunnelName) const {
    if (const std::string* legacy = legacyText(protocol)) {
        // The text may only leave the protocol once the secret store holds it: when the
        // referenced item is still there, or a new item was stored. Otherwise the protocol
        // stays as it is and the next start tries again.
        if (!protocol.passwordReference || !keychain_.hasConfig(*protocol.passwordReference)) {
            auto ref = keychain_.storeConfig(*legacy, tunnelName);
            if (!ref) return false;
            protocol.passwordReference = std::move(ref);
        }
        // Replacing the whole map drops the legacy text entry, which is why this happens only
        // after the store holds the text.
        protocol.providerConfiguration = uidConfiguration();
        return true;
    }
    // Without legacy text, a protocol with no reference, or one that already records a UID, needs
    // no change.
    if (!protocol.passwordReference ||
        protocol.providerConfiguration.count(kProviderConfigurationUidKey))
        return false;
    // When the referenced item is gone, the protocol is left unchanged rather than given a UID for
    // text that no longer exists.
    if (!keychain_.hasConfig(*protocol.passwordReference)) return false;
    protocol.providerConfiguration = uidConfiguration();
    return true;
}

}  // namespace quilvex

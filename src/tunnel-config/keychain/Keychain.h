#pragma once
// Configuration text in the secret store. Each stored tunnel's text is one generic-password
// item; callers keep only its persistent reference. Every failure of the store is absorbed
// here and shows only as a missing result or a false answer: nothing is logged, and the text
// (it holds the private key) never leaves the store except as a return value.
//
// Holds no state of its own beyond what it was built with; any thread may call it.
#include "platform/Random.h"
#include "platform/SecretStore.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quilvex {

struct Platform;

class Keychain {
public:
    // `bundleIdentifier`: the running bundle's identifier (items are grouped under it);
    // `appGroupId`: the access group of every item; without one nothing is stored.
    // `random` makes the unique part of each item's account.
    Keychain(std::shared_ptr<SecretStore> store, std::optional<std::string> bundleIdentifier,
             std::optional<std::string> appGroupId, std::shared_ptr<RandomSource> random);
    // The running bundle's identifier and app group, and the platform's random source.
    Keychain(std::shared_ptr<SecretStore> store, const Platform& platform);

    // Adds a new item holding `text` for the tunnel `tunnelName` and returns its reference.
    // With `replacing`, that older item is deleted only after the new one was added, so a
    // failed add leaves the old configuration in place. None when there is no bundle
    // identifier or app group, or the store fails.
    std::optional<PersistentRef> storeConfig(const std::string& text, const std::string& tunnelName,
                                             const std::optional<PersistentRef>& replacing = std::nullopt) const;

    // The text behind `ref`; none if the item is missing, unreadable or not UTF-8.
    std::optional<std::string> loadConfig(const PersistentRef& ref) const;

    // Deletes the item; failures are ignored.
    void removeConfig(const PersistentRef& ref) const;

    // Deletes every item of this application whose reference is not in `keep`, one by one;
    // a failure skips that item and goes on.
    void removeAllConfigs(const std::set<PersistentRef>& keep) const;

    // False only when the store says the item does not exist; true when it exists and also
    // when the store cannot answer (a locked or unreachable store must not make a caller
    // treat the configuration as gone).
    bool hasConfig(const PersistentRef& ref) const;

    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }

    // The service name items are stored under: the bundle identifier without a trailing
    // ".packetTunnelSE", so the application and its tunnel provider share their items.
    static std::string serviceName(const std::string& bundleIdentifier);

private:
    std::shared_ptr<SecretStore> store_;
    std::optional<std::string> bundleIdentifier_;
    std::optional<std::string> appGroupId_;
    std::shared_ptr<RandomSource> random_;
};

}  // namespace quilvex

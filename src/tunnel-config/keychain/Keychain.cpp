/*
 * Carries out each request by calling the SecretStore it was built with, and gives up quietly when
 * the store, the bundle identifier or the app group it needs is absent. storeConfig builds one
 * generic-password item, adds it, and only then removes the item it replaces. loadConfig,
 * removeConfig and hasConfig act on a single persistent reference. removeAllConfigs goes through
 * every reference the store lists for the bundle identifier.
 */
#include "tunnel-config/keychain/Keychain.h"

#include "platform/Platform.h"
#include "platform/ProviderProtocol.h"
#include "tunnel-config/keychain/Utf8.h"

#include <algorithm>

namespace quilvex {

namespace {
// Held as a string_view so that ends_with and remove_suffix can use it directly.
constexpr std::string_view kProviderSuffix = kProviderBundleSuffix;
}

Keychain::Keychain(std::shared_ptr<SecretStore> store, std::optional<std::string> bundleIdentifier,
                   std::optional<std::string> appGroupId, std::shared_ptr<RandomSource> random)
    : store_(std::move(store)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      appGroupId_(std::move(appGroupId)),
      random_(std::move(random)) {}

Keychain::Keychain(std::shared_ptr<SecretStore> store, const Platform& platform)
    : Keychain(std::move(store), platform.bundle ? platform.bundle->bundleIdentifier() : std::nullopt,
               platform.appGroupId(), platform.random) {}

std::string Keychain::serviceName(const std::string& bundleIdentifier) {
    std::string_view id = bundleIdentifier;
    // An identifier equal to the application's identifier plus kProviderSuffix becomes the
    // application's identifier; any other identifier comes back unchanged.
    if (id.ends_with(kProviderSuffix)) id.remove_suffix(kProviderSuffix.size());
    return std::string(id);
}

std::optional<PersistentRef> Keychain::storeConfig(const std::string& text, const std::string& tunnelName,
                                                   const std::optional<PersistentRef>& replacing) const {
    if (!store_ || !bundleIdentifier_ || !appGroupId_) return std::nullopt;
    GenericPasswordItem item;
    item.label = "Quilvex Tunnel: " + tunnelName;
    // The random UUID keeps the new item's account apart from the old item's, which still exists
    // while this add runs.
    item.account = tunnelName + ": " + random_->uuidString();
    item.description = "tunnel config";
    item.service = serviceName(*bundleIdentifier_);
    item.accessGroup = *appGroupId_;
    item.secret = text;
    auto added = store_->add(item);
    // The local copy of the secret is cleared whether or not the add succeeded.
    std::fill(item.secret.begin(), item.secret.end(), '\0');
    // An empty reference counts as a failure, because nothing could find the item again.
    if (!added.ok() || added.value.empty()) return std::nullopt;
    // Only now that the new item is in place may the old one go.
    if (replacing) removeConfig(*replacing);
    return std::move(added.value);
}

std::optional<std::string> Keychain::loadConfig(const PersistentRef& ref) const {
    if (!store_) return std::nullopt;
    auto found = store_->secret(ref);
    if (!found.ok() || !isValidUtf8(found.value)) return std::nullopt;
    return std::move(found.value);
}

void Keychain::removeConfig(const PersistentRef& ref) const {
    if (store_) store_->remove(ref);
}

void Keychain::removeAllConfigs(const std::set<PersistentRef>& keep) const {
    if (!store_ || !bundleIdentifier_) return;
    auto all = store_->references(*bundleIdentifier_);
    if (!all.ok()) return;
    for (const auto& ref : all.value)
        if (!keep.count(ref)) store_->remove(ref);
}

bool Keychain::hasConfig(const PersistentRef& ref) const {
    // Without a store there is no answer, so the item is assumed to exist.
    if (!store_) return true;
    return store_->exists(ref) != SecretStatus::itemNotFound;
}

}  // namespace quilvex

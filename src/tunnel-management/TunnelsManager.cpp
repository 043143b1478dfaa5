/*
 * Loads, edits and runs this program's tunnels on top of the VPN layer. load() fetches every
 * stored provider manager and drops those whose secret-store entry does not verify; only a tidying
 * load also removes them and prunes the store. It then builds the sorted list of containers and
 * starts observations. Adds and modifications go through the VPN layer's save. tunnels_ and the
 * list delegate change only in the save callback, and a Modification record restores the provider
 * manager if the save fails. Activation keeps one tunnel in operation: a second one is marked
 * waiting and started once the busy one reports inactive. Every callback holds the manager weakly
 * and does nothing once it is gone.
 */
#include "tunnel-management/TunnelsManager.h"

#include "tunnel-management/ManagerConfiguration.h"
#include "tunnel-management/NameOrder.h"
#include "tunnel-management/ProviderContract.h"

#include <algorithm>
#include <any>
#include <set>
#include <utility>
#include <unistd.h>

namespace quilvex {

namespace {

using Kind = TunnelsManagerError::Kind;

TunnelsManagerError systemError(Kind kind, const Error& e) { return {kind, e}; }

// Whether the configuration's secret-store entry is in place. Entries of the current user
// are checked in the store; others (another user's, or no "UID") only need a reference.
bool keychainEntryVerifies(const ProviderProtocol& protocol, const Keychain& keychain) {
    auto it = protocol.providerConfiguration.find(kProviderConfigurationUidKey);
    if (it != protocol.providerConfiguration.end()) {
        const auto* uid = std::get_if<std::int64_t>(&it->second);
        // The UID must be a 64-bit integer inside the uint32 range before the cast; for example -1
        // or 4294967296 fall through to the reference-only check rather than wrapping onto a real
        // user id.
        if (uid && *uid >= 0 && *uid <= 0xFFFFFFFFll && static_cast<std::uint32_t>(*uid) == ::getuid()) {
            // For the current user both must hold: a reference exists and the store has an item
            // for it; a missing reference fails here.
            return protocol.passwordReference && keychain.hasConfig(*protocol.passwordReference);
        }
    }
    // Another user's entry, a UID of another stored type, or no UID key at all: only the presence
    // of a reference is checked.
    return protocol.passwordReference.has_value();
}

}  // namespace

void TunnelsManager::load(std::shared_ptr<const TunnelEnvironment> env, std::function<void(LoadResult)> completion,
                          LoadMode mode) {
    auto vpn = env->vpn;
    // The completion runs inside the layer's callback; env is captured by value so the environment
    // outlives load() until then.
    vpn->loadAllFromPreferences([env, completion = std::move(completion), mode](std::optional<VpnService::Managers> managers,
                                                                               std::optional<Error> error) {
        if (error) {
            // A listing error ends the load with no manager and nothing changed on disk.
            completion(systemError(Kind::systemErrorOnListingTunnels, *error));
            return;
        }
        // A missing list with no error counts as empty, giving a manager with no tunnels.
        auto list = managers.value_or(VpnService::Managers{});
        const bool tidy = mode == LoadMode::tidyUp;
        std::set<PersistentRef> inUse;
        // Walks backwards so erasing index i leaves the unvisited indices 0..i-1 in place; with
        // three managers, erasing index 2 and then checking 1 and 0 skips none.
        for (std::size_t i = list.size(); i-- > 0;) {
            auto& m = list[i];
            // A manager without a protocol configuration is neither verified, removed nor counted
            // in inUse, and stays in the list.
            if (!m->protocolConfiguration) continue;
            // Migration comes before verification so the check sees the updated configuration; the
            // save's outcome is ignored.
            if (tidy && env->adapter->migrateStoredConfiguration(*m->protocolConfiguration, m->localizedDescription.value_or("unknown"))) {
                env->vpn->saveToPreferences(m, [](std::optional<Error>) {});
            }
            if (keychainEntryVerifies(*m->protocolConfiguration, env->adapter->keychain())) {
                // References still in use are collected so the prune below keeps their items.
                if (m->protocolConfiguration->passwordReference) inUse.insert(*m->protocolConfiguration->passwordReference);
                continue;
            }
            // An orphan is never listed; only a tidying load removes it.
            if (tidy) {
                env->log("Tunnels: removed a configuration whose secret-store entry is gone");
                env->vpn->removeFromPreferences(m, [](std::optional<Error>) {});
            }
            // The orphan leaves the list in both modes; in readOnly it stays stored but unlisted.
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // A configuration the layer could not read may reference any item: prune nothing then.
        if (tidy && env->vpn->holdsUnreadableConfigurations())
            env->log("Tunnels: a stored configuration cannot be read; the secret store is left as it is");
        else if (tidy)
            env->adapter->keychain().removeAllConfigs(inUse);
        // Created as a shared_ptr so weak_from_this works in the observation callbacks;
        // observations start before the caller receives the manager.
        auto manager = std::make_shared<TunnelsManager>(env, std::move(list));
        manager->startObservations();
        completion(manager);
    });
}

// Wraps each provider manager in a container and sorts by name; observations are not started here,
// so a manager built directly follows no notifications until startObservations is called.
TunnelsManager::TunnelsManager(std::shared_ptr<const TunnelEnvironment> env,
                               std::vector<std::shared_ptr<TunnelProviderManager>> managers)
    : env_(std::move(env)) {
    for (auto& m : managers) tunnels_.push_back(std::make_shared<TunnelContainer>(std::move(m), env_));
    sortTunnels();
}

void TunnelsManager::sortTunnels() {
    // A stable sort keeps tunnels that compare equal in their previous order.
    std::stable_sort(tunnels_.begin(), tunnels_.end(),
                     [](const auto& a, const auto& b) { return tunnelNameLess(a->name(), b->name()); });
}

// Matches by pointer identity, not by name; nullopt when the container is not in this list, for
// example after a reload dropped it.
std::optional<std::size_t> TunnelsManager::indexOf(const TunnelContainer* tunnel) const {
    for (std::size_t i = 0; i < tunnels_.size(); ++i)
        if (tunnels_[i].get() == tunnel) return i;
    return std::nullopt;
}

// Exact string comparison; returns the first hit in sorted order, or null.
std::shared_ptr<TunnelContainer> TunnelsManager::tunnelNamed(const std::string& name) const {
    for (const auto& t : tunnels_)
        if (t->name() == name) return t;
    return nullptr;
}

std::shared_ptr<TunnelContainer> TunnelsManager::firstWaitingTunnel() const {
    for (const auto& t : tunnels_)
        if (t->status() == TunnelStatus::waiting) return t;
    return nullptr;
}

// A waiting tunnel takes precedence; otherwise the first tunnel in list order whose status is
// anything but inactive.
std::shared_ptr<TunnelContainer> TunnelsManager::busyTunnel() const {
    if (auto waiting = firstWaitingTunnel()) return waiting;
    for (const auto& t : tunnels_)
        if (t->status() != TunnelStatus::inactive) return t;
    return nullptr;
}

std::optional<TunnelConfiguration> TunnelsManager::storedConfiguration(const TunnelContainer& tunnel) const {
    return quilvex::storedConfiguration(*tunnel.tunnelProvider(), *env_->adapter);
}

void TunnelsManager::addTunnel(const TunnelConfiguration& configuration, const ActivateOnDemandOption& onDemandOption,
                               std::function<void(AddResult)> completion) {
    // A missing name counts as empty.
    std::string name = configuration.name().value_or("");
    if (name.empty()) {
        completion(TunnelsManagerError{Kind::tunnelNameEmpty, std::nullopt});
        return;
    }
    // The name collision is checked against the current list before anything is written.
    if (tunnelNamed(name)) {
        completion(TunnelsManagerError{Kind::tunnelAlreadyExistsWithThatName, std::nullopt});
        return;
    }
    auto manager = env_->vpn->makeManager();
    if (!applyConfiguration(*manager, configuration, *env_->adapter)) {
        // Without its text in the secret store the tunnel could never start: nothing is saved.
        completion(systemError(Kind::systemErrorOnAddTunnel, vpnError(VpnErrorCode::configurationReadWriteFailed,
                                                                      "The configuration could not be stored.")));
        return;
    }
    // A new tunnel is enabled before the on-demand option is applied, and the whole manager is
    // saved once.
    manager->enabled = true;
    onDemandOption.apply(*manager);
    // The callback holds the manager weakly; if it is gone, the completion is never called.
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    env_->vpn->saveToPreferences(manager, [weak, manager, completion = std::move(completion)](std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            // A failed save removes the secret-store item just written for this configuration, so
            // no unreferenced item stays behind.
            if (manager->protocolConfiguration && manager->protocolConfiguration->passwordReference)
                self->env_->adapter->keychain().removeConfig(*manager->protocolConfiguration->passwordReference);
            completion(systemError(Kind::systemErrorOnAddTunnel, *error));
            return;
        }
        // The tunnel enters the list only after a successful save; its index is read after
        // sorting, so the delegate gets its final position.
        auto tunnel = std::make_shared<TunnelContainer>(manager, self->env_);
        self->tunnels_.push_back(tunnel);
        self->sortTunnels();
        if (auto d = self->tunnelsListDelegate_.lock()) d->didAddTunnel(*self->indexOf(tunnel.get()));
        completion(tunnel);
    });
}

// A modification in steps: checks, then the change applied to the provider manager (with
// what it replaced, so a failed save can put it back), then the save and what follows it.
struct TunnelsManager::Modification {
    std::shared_ptr<TunnelContainer> tunnel;
    bool renamed = false;
    // Position before a rename re-sorts the list; reported as the source of didMoveTunnel.
    std::optional<std::size_t> oldIndex;
    bool mustRestart = false;  // the configuration changed
    bool needsReload = false;  // on-demand switched on here: read back what the layer stored
    // The manager's state before the change, and the secret-store item it referenced.
    std::string oldName;
    std::optional<std::string> oldDescription;
    std::optional<ProviderProtocol> oldProtocol;
    // The provider manager's associatedValue as it was, put back unchanged when the save fails.
    std::any oldCachedConfiguration;
    bool oldEnabled = false, oldOnDemandEnabled = false;
    std::optional<std::vector<OnDemandRule>> oldOnDemandRules;
};

void TunnelsManager::modifyTunnel(const std::shared_ptr<TunnelContainer>& tunnel, const TunnelConfiguration& configuration,
                                  const ActivateOnDemandOption& onDemandOption, bool ensureOnDemandEnabled,
                                  Completion completion) {
    // An empty or missing name is refused before anything else, including the deferral below.
    if (configuration.name().value_or("").empty()) {
        completion(TunnelsManagerError{Kind::tunnelNameEmpty, std::nullopt});
        return;
    }
    // When on-demand rules would be introduced on a running tunnel, this call ends here and the
    // same request is replayed after the tunnel goes down, carrying this completion.
    if (deferUntilDown(tunnel, configuration, onDemandOption, completion)) return;
    // Drops any replay left by an earlier deferred call, so this direct modification supersedes
    // it.
    tunnel->onDeactivated = nullptr;
    // The duplicate-name check applies only on rename, and the other match must be a different
    // container.
    if (tunnel->tunnelProvider()->localizedDescription != configuration.name()) {
        if (auto other = tunnelNamed(*configuration.name()); other && other != tunnel) {
            completion(TunnelsManagerError{Kind::tunnelAlreadyExistsWithThatName, std::nullopt});
            return;
        }
    }
    // Changes the provider manager in memory; nullopt comes before the name, enabled and on-demand
    // fields are touched.
    auto change = applyModification(tunnel, configuration, onDemandOption, ensureOnDemandEnabled);
    if (!change) {
        completion(systemError(Kind::systemErrorOnModifyTunnel, vpnError(VpnErrorCode::configurationReadWriteFailed,
                                                                         "The configuration could not be stored.")));
        return;
    }
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    auto m = tunnel->tunnelProvider();
    // The change record moves into the callback, where modificationSaved either commits it or
    // rolls it back.
    env_->vpn->saveToPreferences(m, [weak, change = std::move(*change), completion = std::move(completion)](
                                        std::optional<Error> error) mutable {
        if (auto self = weak.lock()) self->modificationSaved(std::move(change), error, std::move(completion));
    });
}

bool TunnelsManager::deferUntilDown(const std::shared_ptr<TunnelContainer>& tunnel, const TunnelConfiguration& configuration,
                                    const ActivateOnDemandOption& onDemandOption, const Completion& completion) {
    auto m = tunnel->tunnelProvider();
    // Rules count as present only when the list exists and is non-empty.
    bool hadRules = m->onDemandRules && !m->onDemandRules->empty();
    bool introducesRules = !hadRules && onDemandOption.kind != ActivateOnDemandOption::Kind::off;
    auto status = tunnel->status();
    // No deferral when rules already existed, the option is off, or the tunnel is inactive or
    // already going down; adding rules to an active tunnel defers, editing its existing rules does
    // not.
    if (!introducesRules || status == TunnelStatus::inactive || status == TunnelStatus::deactivating) return false;
    // The rules are applied once the tunnel is down, with on-demand switched on.
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    std::weak_ptr<TunnelContainer> weakTunnel = tunnel;
    // Copies of the configuration, option and completion are kept; the manager and tunnel are held
    // weakly, and the replay forces on-demand on.
    tunnel->onDeactivated = [weak, weakTunnel, configuration, onDemandOption, completion] {
        auto self = weak.lock();
        auto t = weakTunnel.lock();
        // If either is gone by the time the tunnel is down, the completion is never called.
        if (self && t) self->modifyTunnel(t, configuration, onDemandOption, true, completion);
    };
    // Clearing the attempt first keeps the coming disconnect from being reported as a failed
    // activation.
    tunnel->setIsAttemptingActivation(false);
    tunnel->startDeactivation();
    return true;
}

std::optional<TunnelsManager::Modification> TunnelsManager::applyModification(
    const std::shared_ptr<TunnelContainer>& tunnel, const TunnelConfiguration& configuration,
    const ActivateOnDemandOption& onDemandOption, bool ensureOnDemandEnabled) {
    auto m = tunnel->tunnelProvider();
    const std::string name = *configuration.name();
    Modification change;
    change.tunnel = tunnel;
    change.oldIndex = indexOf(tunnel.get());
    // Every field the steps below may change is snapshotted before any of them runs.
    change.oldName = tunnel->name();
    change.oldDescription = m->localizedDescription;
    change.oldProtocol = m->protocolConfiguration;
    change.oldCachedConfiguration = m->associatedValue;
    change.oldEnabled = m->enabled;
    change.oldOnDemandEnabled = m->onDemandEnabled;
    change.oldOnDemandRules = m->onDemandRules;
    change.renamed = m->localizedDescription != name;

    // Only a differing configuration is rewritten; equal text keeps the existing secret-store item
    // and sets no restart.
    if (quilvex::storedConfiguration(*m, *env_->adapter) != configuration) {
        // Failure returns before the name, enabled and on-demand fields change.
        if (!applyConfiguration(*m, configuration, *env_->adapter)) return std::nullopt;
        change.mustRestart = true;
    }
    if (change.renamed) {
        m->localizedDescription = name;
        tunnel->setName(name);
    }
    // A saved modification always leaves the manager enabled, whatever it was before.
    m->enabled = true;
    onDemandOption.apply(*m);
    if (ensureOnDemandEnabled) m->onDemandEnabled = true;
    // A read-back is needed only when on-demand goes from off to forced on; if it was already on,
    // none is done.
    change.needsReload = !change.oldOnDemandEnabled && ensureOnDemandEnabled;
    return change;
}

void TunnelsManager::modificationSaved(Modification change, const std::optional<Error>& error, Completion completion) {
    auto& tunnel = change.tunnel;
    auto m = tunnel->tunnelProvider();
    auto& keychain = env_->adapter->keychain();
    std::optional<PersistentRef> newRef, oldRef;
    if (m->protocolConfiguration) newRef = m->protocolConfiguration->passwordReference;
    if (change.oldProtocol) oldRef = change.oldProtocol->passwordReference;
    // newRef is the item the unsaved configuration points at; on failure it is removed only when
    // the configuration was rewritten and the item differs from the old one, so an item both share
    // is kept.
    if (error) {
        // Back to the state before: the stored configuration still points at the old item.
        if (change.mustRestart && newRef && newRef != oldRef) keychain.removeConfig(*newRef);
        // The list is not re-sorted and no delegate is told, since the restored name puts the
        // tunnel back where it was.
        m->localizedDescription = change.oldDescription;
        m->protocolConfiguration = change.oldProtocol;
        m->associatedValue = change.oldCachedConfiguration;
        m->enabled = change.oldEnabled;
        m->onDemandEnabled = change.oldOnDemandEnabled;
        m->onDemandRules = change.oldOnDemandRules;
        tunnel->setName(change.oldName);
        completion(systemError(Kind::systemErrorOnModifyTunnel, *error));
        return;
    }
    // Saved: only now may the old item go.
    if (change.mustRestart && oldRef && oldRef != newRef) keychain.removeConfig(*oldRef);

    // Delegate calls follow the successful save: a rename reports the move first, then the
    // modification at the new index, for example a move from 3 to 0 and then a modification of 0.
    auto d = tunnelsListDelegate_.lock();
    if (change.renamed) {
        sortTunnels();
        auto newIndex = indexOf(tunnel.get());
        if (d && change.oldIndex && newIndex) d->didMoveTunnel(*change.oldIndex, *newIndex);
    }
    if (auto index = indexOf(tunnel.get()); d && index) d->didModifyTunnel(*index);
    auto s = tunnel->status();
    // A changed configuration restarts a running tunnel: it is marked restarting and stopped, and
    // handleStatusChange starts it again on the disconnect; an inactive tunnel just keeps the new
    // configuration.
    if (change.mustRestart && (s == TunnelStatus::active || s == TunnelStatus::activating || s == TunnelStatus::reasserting)) {
        tunnel->setStatus(TunnelStatus::restarting);
        tunnel->startDeactivation();
    }
    // The completion runs before any restart finishes.
    if (!change.needsReload) {
        completion(std::nullopt);
        return;
    }
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    // Reads back what the layer stored so the container's on-demand flag follows the saved value;
    // a load error is reported even though the save succeeded.
    env_->vpn->loadFromPreferences(m, [weak, tunnel, m, completion = std::move(completion)](std::optional<Error> loadError) {
        if (!weak.lock()) return;  // the manager is gone: no completion
        tunnel->setIsActivateOnDemandEnabled(m->onDemandEnabled);
        if (loadError) completion(systemError(Kind::systemErrorOnModifyTunnel, *loadError));
        else completion(std::nullopt);
    });
}

void TunnelsManager::disableOnDemand(const std::shared_ptr<TunnelContainer>& tunnel, Completion completion) {
    auto m = tunnel->tunnelProvider();
    // Nothing to do when on-demand is already off or the manager is disabled; completes at once
    // with no error.
    if (!m->onDemandEnabled || !m->enabled) {
        completion(std::nullopt);
        return;
    }
    m->onDemandEnabled = false;
    m->enabled = true;
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    // A save error is reported as a modify error.
    env_->vpn->saveToPreferences(m, [weak, completion = std::move(completion)](std::optional<Error> error) {
        if (!weak.lock()) return;  // the manager is gone: no completion
        if (error) completion(TunnelsManagerError{Kind::systemErrorOnModifyTunnel, *error});
        else completion(std::nullopt);
    });
}

void TunnelsManager::stopTunnel(const std::shared_ptr<TunnelContainer>& tunnel) {
    // The attempt is cleared so the disconnect is not reported as an activation failure;
    // deactivation starts only if the tunnel is not already inactive or going down.
    tunnel->setIsAttemptingActivation(false);
    auto s = tunnel->status();
    if (s != TunnelStatus::inactive && s != TunnelStatus::deactivating) tunnel->startDeactivation();
}

void TunnelsManager::startActivation(const std::shared_ptr<TunnelContainer>& tunnel) {
    // A container not in this list is ignored, with no delegate call.
    if (!indexOf(tunnel.get())) return;
    // Only an inactive tunnel can be started; a waiting one is also refused here.
    if (tunnel->status() != TunnelStatus::inactive) {
        if (auto d = activationDelegate_.lock())
            d->activationAttemptFailed(tunnel, {ActivationAttemptError::Kind::tunnelNotInactive, std::nullopt});
        return;
    }
    // An earlier waiting tunnel loses its place: at most one tunnel waits, and the newest request
    // wins.
    if (auto waiting = firstWaitingTunnel()) waiting->setStatus(TunnelStatus::inactive);

    // With the waiting one reset, this finds the tunnel actually in operation, in any status but
    // inactive.
    std::shared_ptr<TunnelContainer> inOperation;
    for (const auto& t : tunnels_) {
        if (t->status() != TunnelStatus::inactive) {
            inOperation = t;
            break;
        }
    }
    if (!inOperation) {
        // With nothing in operation the tunnel starts at once.
        tunnel->startActivation(0, std::nullopt, activationDelegate_);
        return;
    }

    // Otherwise this tunnel waits; the new token replaces any earlier one, so only the latest
    // tunnel in operation is watched.
    tunnel->setStatus(TunnelStatus::waiting);
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    waiteeObservationToken_ = inOperation->observe([weak](const TunnelContainer& other) {
        auto self = weak.lock();
        // Each status change of the watched tunnel arrives here; only its becoming inactive
        // matters.
        if (!self || other.status() != TunnelStatus::inactive) return;
        // Post: the observer must not end its own observation while it runs.
        self->env_->main->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            // Starts whichever tunnel is waiting when the posted block runs, which may be none if
            // a later call reset it, then ends the observation.
            if (auto waiting = self->firstWaitingTunnel())
                waiting->startActivation(0, std::nullopt, self->activationDelegate_);
            self->waiteeObservationToken_.reset();
        });
    });

    // A tunnel already going down only needs waiting for.
    if (inOperation->status() == TunnelStatus::deactivating) return;
    // With on-demand on, it is switched off and saved first, and only a successful save goes on to
    // stop the tunnel.
    if (inOperation->isActivateOnDemandEnabled()) {
        std::weak_ptr<TunnelContainer> weakOther = inOperation;
        disableOnDemand(inOperation, [weak, weakOther](std::optional<TunnelsManagerError> error) {
            auto self = weak.lock();
            auto other = weakOther.lock();
            if (error || !self || !other) return;  // on an error the tunnel keeps waiting
            self->stopTunnel(other);
        });
        return;
    }
    stopTunnel(inOperation);
}

void TunnelsManager::startObservations() {
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    // Status notifications from any sender arrive on the main queue; their object is the
    // connection whose status changed.
    statusObservationToken_ = env_->notifications->addObserver(
        kVpnStatusDidChangeNotification, nullptr, env_->main, [weak](const Notification& n) {
            if (auto self = weak.lock()) self->handleStatusChange(n.object);
        });
    configurationsObservationToken_ = env_->notifications->addObserver(
        kVpnConfigurationChangeNotification, nullptr, env_->main, [weak](const Notification&) {
            // Never inside another manager operation.
            auto self = weak.lock();
            if (!self) return;
            self->env_->main->async([weak] {
                if (auto self = weak.lock()) self->reloadConfigurations();
            });
        });
}

std::optional<AlertText> TunnelsManager::lastActivationError(const TunnelContainer& tunnel) const {
    // Both a shared container and an attempt id are needed to find the error the provider
    // recorded.
    if (!env_->appGroupContainer || !tunnel.activationAttemptId()) return std::nullopt;
    auto raw = provider::readLastError(*env_->appGroupContainer, *tunnel.activationAttemptId());
    if (!raw) return std::nullopt;
    // A recognised provider error gets its own alert; any other recorded text gets the general
    // failure alert.
    if (auto known = packetTunnelProviderError(*raw)) return alertText(*known, *env_->bundle);
    return AlertText{env_->bundle->localizedString("alertTunnelActivationFailureTitle"),
                     env_->bundle->localizedString("alertTunnelActivationFailureMessage")};
}

void TunnelsManager::handleStatusChange(const void* session) {
    std::shared_ptr<TunnelContainer> tunnel;
    for (const auto& t : tunnels_) {
        // The notification's object is compared by address with each tunnel's connection; an
        // unknown session is ignored.
        if (t->tunnelProvider()->connection().get() == session) {
            tunnel = t;
            break;
        }
    }
    // A null session could match a tunnel with no connection, so it is rejected after the search.
    if (!tunnel || !session) return;
    VpnStatus s = tunnel->tunnelProvider()->connection()->status();
    // Only an attempt in progress produces success or failure reports; intermediate statuses leave
    // the attempt running.
    if (tunnel->isAttemptingActivation()) {
        if (s == VpnStatus::connected) {
            tunnel->setIsAttemptingActivation(false);
            if (auto d = activationDelegate_.lock()) d->activationSucceeded(tunnel);
        } else if (s == VpnStatus::disconnected) {
            tunnel->setIsAttemptingActivation(false);
            // One alert per failure: the provider's own error, else the approval alert when the
            // provider never took the registration, else the general one.
            ActivationFailure failure{lastActivationError(*tunnel), tunnel->tunnelProvider()->onDemandEnabled};
            if (!failure.alert && tunnel->providerMayNotRun()) failure = {approvalAlert(*env_->bundle), false};
            if (auto d = activationDelegate_.lock()) d->activationFailed(tunnel, failure);
        }
    }
    // A deferred modification runs on the first disconnect; exchange clears it before the call, so
    // a new deferral set inside the action is not wiped out.
    if (s == VpnStatus::disconnected && tunnel->onDeactivated) {
        auto action = std::exchange(tunnel->onDeactivated, nullptr);
        action();
    }
    // A restarting tunnel is started again when the system reports it down, and syncStatus is
    // skipped so it never shows inactive in between.
    if (tunnel->status() == TunnelStatus::restarting && s == VpnStatus::disconnected) {
        tunnel->startActivation(0, std::nullopt, activationDelegate_);
        return;
    }
    // Otherwise the container's status follows the connection's.
    tunnel->syncStatus();
}

void TunnelsManager::reloadConfigurations() {
    std::weak_ptr<TunnelsManager> weak = weak_from_this();
    env_->vpn->loadAllFromPreferences([weak](std::optional<VpnService::Managers> managers, std::optional<Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            // A failed reload leaves the list as it was.
            self->env_->log("Tunnels: reloading the configurations failed");
            return;
        }
        self->reloaded(managers.value_or(VpnService::Managers{}));
    });
}

void TunnelsManager::reloaded(const std::vector<std::shared_ptr<TunnelProviderManager>>& managers) {
    const auto& adapter = *env_->adapter;
    // A loaded manager matches a tunnel only when its description and its stored configuration
    // both equal the tunnel's, so a renamed or edited tunnel counts as one removal plus one
    // addition.
    auto matches = [&adapter](TunnelProviderManager& loaded, const TunnelContainer& tunnel) {
        return loaded.localizedDescription == tunnel.name() &&
               quilvex::storedConfiguration(loaded, adapter) ==
                   quilvex::storedConfiguration(*tunnel.tunnelProvider(), adapter);
    };
    auto d = tunnelsListDelegate_.lock();
    // Backward removal keeps each index passed to didRemoveTunnel valid at the moment it is
    // reported.
    for (std::size_t i = tunnels_.size(); i-- > 0;) {
        bool matched = std::any_of(managers.begin(), managers.end(),
                                   [&](const auto& m) { return matches(*m, *tunnels_[i]); });
        if (matched) continue;
        tunnels_.erase(tunnels_.begin() + static_cast<std::ptrdiff_t>(i));
        if (d) d->didRemoveTunnel(i);
    }
    for (const auto& m : managers) {
        auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const auto& t) { return matches(*m, *t); });
        // A matching tunnel takes the freshly loaded provider manager and re-reads its on-demand
        // flags and status from it.
        if (it != tunnels_.end()) {
            (*it)->setTunnelProvider(m);
            (*it)->syncOnDemandFlags();
            (*it)->syncStatus();
            continue;
        }
        // New configurations are migrated as in a tidying load, but their secret-store entries are
        // not verified here.
        if (m->protocolConfiguration &&
            adapter.migrateStoredConfiguration(*m->protocolConfiguration, m->localizedDescription.value_or("unknown"))) {
            env_->vpn->saveToPreferences(m, [](std::optional<Error>) {});
        }
        auto tunnel = std::make_shared<TunnelContainer>(m, env_);
        tunnels_.push_back(tunnel);
        // Sorting after each insertion makes every didAddTunnel index a position in the list as it
        // then stands.
        sortTunnels();
        if (d) d->didAddTunnel(*indexOf(tunnel.get()));
    }
}

}  // namespace quilvex

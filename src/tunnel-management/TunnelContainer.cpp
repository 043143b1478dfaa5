/*
 * Wraps one stored VPN configuration: the constructor copies its name, status and on-demand flags,
 * and each setter notifies the observers only when the value changes. startActivation runs one
 * attempt: it re-enables and saves a disabled configuration, or starts the session; an invalid or
 * stale configuration is reloaded, and both paths recurse with attempt + 1 until
 * kMaxActivationAttempts. Failures go to the delegate and to the ring log. While an attempt runs,
 * a poll calls syncStatus every kStatusPollInterval until the connection settles. The provider's
 * registration answer is stored per attempt and matched against the attempt id, so a late answer
 * for an earlier attempt is dropped.
 */
#include "tunnel-management/TunnelContainer.h"

#include "tunnel-management/ProviderContract.h"

#include <map>

namespace quilvex {

namespace {

// One ring-log line per failed attempt: the kind and the VPN layer's own words (fixed texts,
// never a key or a path from the configuration).
void logAttemptFailure(const TunnelEnvironment& env, int attempt, const ActivationAttemptError& error) {
    // Indexed by ActivationAttemptError::Kind, so the five texts must keep the enum's declaration
    // order.
    static constexpr const char* kKinds[] = {"start failed", "re-enabling save failed", "reload failed",
                                             "too many attempts", "not inactive"};
    // attempt counts from 0 but is logged from 1: attempt 0 logs "attempt 1".
    std::string line = "Tunnels: activation failed (" + std::string(kKinds[static_cast<int>(error.kind)]) + ", attempt " +
                       std::to_string(attempt + 1) + ")";
    if (error.systemError) line += ": " + error.systemError->domain + " " + std::to_string(error.systemError->code) + " " + error.systemError->message;
    env.log(line);
}

}  // namespace

// Held by a shared_ptr so tokens can point at it weakly. Ids only grow, so a removed id is never
// reused.
struct TunnelContainer::Observers {
    std::map<unsigned, std::function<void(const TunnelContainer&)>> entries;
    unsigned next = 0;
};

TunnelContainer::TunnelContainer(std::shared_ptr<TunnelProviderManager> tunnel,
                                 std::shared_ptr<const TunnelEnvironment> env)
    : env_(std::move(env)), tunnelProvider_(std::move(tunnel)), observers_(std::make_shared<Observers>()) {
    // A configuration without a localized description shows as "Unnamed".
    name_ = tunnelProvider_->localizedDescription.value_or("Unnamed");
    status_ = tunnelStatus(connectionStatus());
    // On-demand counts only when the configuration is also enabled: onDemandEnabled true with
    // enabled false gives false.
    isActivateOnDemandEnabled_ = tunnelProvider_->onDemandEnabled && tunnelProvider_->enabled;
    // Both absent and empty rule lists give false.
    hasOnDemandRules_ = tunnelProvider_->onDemandRules && !tunnelProvider_->onDemandRules->empty();
}

TunnelContainer::~TunnelContainer() {
    // Stops a pending poll; the poll callback itself holds only a weak reference.
    if (activationTimer_) activationTimer_->cancel();
}

// The token's closure erases this entry; once the observer table is gone, the weak lock fails and
// the closure does nothing.
ObservationToken TunnelContainer::observe(std::function<void(const TunnelContainer&)> observer) {
    unsigned id = observers_->next++;
    observers_->entries.emplace(id, std::move(observer));
    std::weak_ptr<Observers> weak = observers_;
    return ObservationToken([weak, id] {
        if (auto o = weak.lock()) o->entries.erase(id);
    });
}

void TunnelContainer::changed() {
    // Copy: an observer may add or remove observers.
    auto entries = observers_->entries;
    // An entry removed by an earlier observer in the same pass is skipped; one added during the
    // pass is first called on the next change.
    for (auto& [id, fn] : entries)
        if (observers_->entries.count(id)) fn(*this);
}

void TunnelContainer::setName(std::string name) {
    // Each setter returns early on an equal value, so observers hear only real changes.
    if (name == name_) return;
    name_ = std::move(name);
    changed();
}

void TunnelContainer::setStatus(TunnelStatus status) {
    if (status == status_) return;
    status_ = status;
    changed();
}

void TunnelContainer::setIsActivateOnDemandEnabled(bool value) {
    if (value == isActivateOnDemandEnabled_) return;
    isActivateOnDemandEnabled_ = value;
    changed();
}

void TunnelContainer::setHasOnDemandRules(bool value) {
    if (value == hasOnDemandRules_) return;
    hasOnDemandRules_ = value;
    changed();
}

// No equality check: every true cancels and restarts the poll.
void TunnelContainer::setIsAttemptingActivation(bool value) {
    isAttemptingActivation_ = value;
    if (value) startStatusPoll();
}

VpnStatus TunnelContainer::connectionStatus() const {
    const auto& session = tunnelProvider_->connection();
    // With no session the status reads as invalid.
    return session ? session->status() : VpnStatus::invalid;
}

void TunnelContainer::startActivation(int attempt, std::optional<Error> lastError,
                                      std::weak_ptr<TunnelsManagerActivationDelegate> delegate) {
    // The lambda is used only before startActivation returns.
    auto tellAttemptFailed = [this, &delegate, attempt](ActivationAttemptError error) {
        logAttemptFailure(*env_, attempt, error);
        if (auto d = delegate.lock()) d->activationAttemptFailed(shared_from_this(), error);
    };
    // Attempts 0 through 7 run; attempt 8 reports tooManyAttempts with the last recorded error.
    if (attempt >= kMaxActivationAttempts) {
        tellAttemptFailed({ActivationAttemptError::Kind::tooManyAttempts, lastError});
        return;
    }
    setStatus(TunnelStatus::activating);

    std::weak_ptr<TunnelContainer> weak = weak_from_this();
    // A disabled configuration is enabled and saved first, and the start is retried as the next
    // attempt.
    if (!tunnelProvider_->enabled) {
        tunnelProvider_->enabled = true;
        env_->vpn->saveToPreferences(tunnelProvider_, [weak, attempt, delegate](std::optional<Error> error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                // No poll runs on this path: the next status notification corrects the status.
                ActivationAttemptError failure{ActivationAttemptError::Kind::reenableSaveFailed, *error};
                logAttemptFailure(*self->env_, attempt, failure);
                if (auto d = delegate.lock()) d->activationAttemptFailed(self, failure);
                return;
            }
            // For example, if attempt 0 saves successfully, attempt 1 runs with
            // configurationUnknown as its last error, and that error becomes the alert text if the
            // attempts run out.
            self->startActivation(attempt + 1, vpnError(VpnErrorCode::configurationUnknown), delegate);
        });
        return;
    }

    // The poll starts before the start call, and each attempt gets a new id.
    setIsAttemptingActivation(true);
    activationAttemptId_ = env_->random->uuidString();

    // Registration runs beside the start. Its answer only counts on the first attempt, and
    // only at the attempt's end: a provider that failed for a reason of its own says so in
    // "last-error.txt", and that alert is the one shown (see providerMayNotRun).
    registration_ = attempt == 0 ? Registration::pending : Registration::notWatched;
    // Without a registration object the value set above stays, so a first attempt remains pending.
    if (env_->registration) {
        auto main = env_->main;
        std::string attemptId = *activationAttemptId_;
        // The completion may arrive on any thread, so it hops to the main queue before it touches
        // any state.
        env_->registration->registerWithProvider([weak, main, attemptId](std::string answer) {
            main->async([weak, attemptId, answer] {
                auto self = weak.lock();
                // The answer is dropped if the container is gone, a newer attempt has replaced
                // this id, or the state is no longer pending.
                if (!self || self->activationAttemptId_ != attemptId || self->registration_ != Registration::pending) return;
                // Only the exact failure text counts as refused; any other answer counts as
                // answered.
                self->registration_ = answer == provider::kRegistrationFailure ? Registration::refused : Registration::answered;
            });
        });
    }

    const auto& session = tunnelProvider_->connection();
    // Without a session the attempt ends here: the status stays activating, the poll runs and the
    // delegate hears nothing.
    if (!session) return;
    auto error = session->startTunnel({{provider::kActivationAttemptIdKey, *activationAttemptId_}});
    if (!error) return;  // the outcome arrives as status notifications

    // The start failed at once; the poll that was already scheduled keeps running, since false
    // leaves it alone.
    setIsAttemptingActivation(false);
    auto code = vpnErrorCode(*error);
    // Only an invalid or stale configuration is retried, after a reload, with the start error
    // carried as lastError; every other error ends as startFailed.
    if (code == VpnErrorCode::configurationInvalid || code == VpnErrorCode::configurationStale) {
        Error startError = *error;
        env_->vpn->loadFromPreferences(tunnelProvider_, [weak, attempt, delegate, startError](std::optional<Error> loadError) {
            auto self = weak.lock();
            if (!self) return;
            if (loadError) {
                // A failed reload reports the start error, not the load error.
                self->setStatus(TunnelStatus::inactive);
                ActivationAttemptError failure{ActivationAttemptError::Kind::reloadFailed, startError};
                logAttemptFailure(*self->env_, attempt, failure);
                if (auto d = delegate.lock()) d->activationAttemptFailed(self, failure);
                return;
            }
            self->startActivation(attempt + 1, startError, delegate);
        });
        return;
    }
    setStatus(TunnelStatus::inactive);
    tellAttemptFailed({ActivationAttemptError::Kind::startFailed, *error});
}

void TunnelContainer::startDeactivation() {
    // Without a session nothing is stopped.
    if (const auto& session = tunnelProvider_->connection()) session->stopTunnel();
}

void TunnelContainer::startStatusPoll() {
    // At most one poll timer exists at a time.
    if (activationTimer_) activationTimer_->cancel();
    std::weak_ptr<TunnelContainer> weak = weak_from_this();
    activationTimer_ = env_->main->asyncAfter(kStatusPollInterval, [weak] {
        if (auto self = weak.lock()) self->pollTick();
    });
}

void TunnelContainer::pollTick() {
    // This tick's timer has fired. The next one is scheduled before syncStatus, so observers
    // called from there still see hasActivationTimer true while the status is unsettled.
    activationTimer_.reset();
    VpnStatus s = connectionStatus();
    // Only invalid, disconnected and connected settle the poll; connecting, for example, schedules
    // another tick 5 s later.
    bool settled = s == VpnStatus::invalid || s == VpnStatus::disconnected || s == VpnStatus::connected;
    if (!settled) {
        std::weak_ptr<TunnelContainer> weak = weak_from_this();
        activationTimer_ = env_->main->asyncAfter(kStatusPollInterval, [weak] {
            if (auto self = weak.lock()) self->pollTick();
        });
    }
    syncStatus();
}

void TunnelContainer::syncStatus() {
    // A restarting status is left as it is, and waiting is kept while the system reports
    // disconnected.
    if (status_ == TunnelStatus::restarting) return;
    VpnStatus s = connectionStatus();
    if (status_ == TunnelStatus::waiting && s == VpnStatus::disconnected) return;
    setStatus(tunnelStatus(s));
}

void TunnelContainer::syncOnDemandFlags() {
    // Derives the flags the same way as the constructor, and notifies only on change.
    setIsActivateOnDemandEnabled(tunnelProvider_->onDemandEnabled && tunnelProvider_->enabled);
    setHasOnDemandRules(tunnelProvider_->onDemandRules && !tunnelProvider_->onDemandRules->empty());
}

}  // namespace quilvex

#pragma once
// One tunnel: an observable view of a stored VPN configuration (its name, status and
// on-demand flags) and the activation procedure with its retries and status poll.
// Created and owned by TunnelsManager; main queue only.
#include "platform/NotificationCenter.h"
#include "tunnel-management/TunnelEnvironment.h"
#include "tunnel-management/TunnelStatus.h"
#include "tunnel-management/TunnelsManagerDelegates.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

class TunnelContainer : public std::enable_shared_from_this<TunnelContainer> {
public:
    // Retries of one activation (re-enable, reload after a retryable error) end here.
    static constexpr int kMaxActivationAttempts = 8;
    static constexpr std::chrono::seconds kStatusPollInterval{5};

    TunnelContainer(std::shared_ptr<TunnelProviderManager> tunnel, std::shared_ptr<const TunnelEnvironment> env);
    TunnelContainer(const TunnelContainer&) = delete;
    TunnelContainer& operator=(const TunnelContainer&) = delete;
    ~TunnelContainer();

    // Observable properties: every change of name, status or the on-demand flags calls the
    // observers registered below, synchronously, for as long as their token lives.
    const std::string& name() const { return name_; }
    void setName(std::string name);
    TunnelStatus status() const { return status_; }
    void setStatus(TunnelStatus status);
    bool isActivateOnDemandEnabled() const { return isActivateOnDemandEnabled_; }
    void setIsActivateOnDemandEnabled(bool value);
    bool hasOnDemandRules() const { return hasOnDemandRules_; }
    void setHasOnDemandRules(bool value);
    [[nodiscard]] ObservationToken observe(std::function<void(const TunnelContainer&)> observer);

    // Setting true starts the status poll; setting false leaves a running poll alone.
    bool isAttemptingActivation() const { return isAttemptingActivation_; }
    void setIsAttemptingActivation(bool value);
    const std::optional<std::string>& activationAttemptId() const { return activationAttemptId_; }
    bool hasActivationTimer() const { return static_cast<bool>(activationTimer_); }

    // For a first attempt that failed without a word from the provider: true when the
    // provider never took the registration (refused, or not yet answered), so it may not be
    // able to run at all; the approval alert is then the one to show.
    bool providerMayNotRun() const {
        return registration_ == Registration::pending || registration_ == Registration::refused;
    }

    // Runs once when the system next reports the tunnel disconnected.
    std::function<void()> onDeactivated;

    const std::shared_ptr<TunnelProviderManager>& tunnelProvider() const { return tunnelProvider_; }
    void setTunnelProvider(std::shared_ptr<TunnelProviderManager> manager) { tunnelProvider_ = std::move(manager); }

    // Attempt `attempt` (0 for a fresh activation); results go to the delegate.
    void startActivation(int attempt, std::optional<Error> lastError,
                         std::weak_ptr<TunnelsManagerActivationDelegate> delegate);
    void startDeactivation();
    void syncStatus();
    void syncOnDemandFlags();

private:
    void startStatusPoll();
    void pollTick();
    void changed();
    VpnStatus connectionStatus() const;

    std::shared_ptr<const TunnelEnvironment> env_;
    std::string name_;
    TunnelStatus status_ = TunnelStatus::inactive;
    bool isActivateOnDemandEnabled_ = false;
    bool hasOnDemandRules_ = false;
    bool isAttemptingActivation_ = false;
    std::optional<std::string> activationAttemptId_;
    enum class Registration { notWatched, pending, answered, refused };
    Registration registration_ = Registration::notWatched;  // of the current attempt
    std::shared_ptr<Cancellable> activationTimer_;
    std::shared_ptr<TunnelProviderManager> tunnelProvider_;
    struct Observers;
    std::shared_ptr<Observers> observers_;
};

}  // namespace quilvex

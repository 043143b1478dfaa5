#pragma once
// Connects the status menu and the status item to the tunnels manager: decides which tunnel is
// current, follows every tunnel's status, and turns activation outcomes into the VPN flag,
// alerts and page updates. The manager's list and activation delegate. Main queue only;
// activationFailed may arrive from another thread and is then handled on the main queue.
#include "app/StatusItemController.h"
#include "app/StatusMenu.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessState.h"
#include "platform/Queue.h"
#include "tunnel-management/TunnelsManager.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace quilvex {

struct TunnelsTrackerHooks {
    std::shared_ptr<Queue> main;
    std::shared_ptr<const Bundle> bundle;
    std::shared_ptr<Defaults> standardDefaults;  // "VPNFlag"
    ProcessState* state = nullptr;               // outlives the tracker
    // An alert through the error presenter: a sheet on the manage-tunnels window when it is
    // visible, modal otherwise. `onPresented` runs as it shows.
    std::function<void(const AlertText& alert, std::function<void()> onPresented)> presentAlert;
    // Opens the system's network settings (the guidance of a failed activation).
    std::function<void()> openNetworkSettings;
    // The web front end's disconnect action (the shared web view controller, made if needed).
    std::function<void()> disconnectTunnels;
    // Starts the connection monitor's periodic check.
    std::function<void()> startPeriodicCheck;
    // Has the page evaluate "update_country_disp()" and asks for an update check.
    std::function<void()> updatePage;
    // Every assignment of the current tunnel, after menu and status item (desktop notifications).
    std::function<void(const std::shared_ptr<TunnelContainer>&)> currentTunnelChanged;
};

class TunnelsTracker final : public TunnelsManagerListDelegate,
                             public TunnelsManagerActivationDelegate,
                             public std::enable_shared_from_this<TunnelsTracker> {
public:
    static constexpr std::chrono::milliseconds kPageUpdateDelay{500};

    // Picks the busy tunnel as current, observes every tunnel and becomes the manager's list
    // and activation delegate.
    static std::shared_ptr<TunnelsTracker> create(std::shared_ptr<TunnelsManager> manager, TunnelsTrackerHooks hooks);

    void setStatusMenu(std::weak_ptr<StatusMenu> menu);
    void setStatusItemController(std::weak_ptr<StatusItemController> controller);
    const std::shared_ptr<TunnelContainer>& currentTunnel() const { return currentTunnel_; }

    // TunnelsManagerListDelegate
    void didAddTunnel(std::size_t index) override;
    void didModifyTunnel(std::size_t) override {}
    void didMoveTunnel(std::size_t from, std::size_t to) override;
    void didRemoveTunnel(std::size_t index) override;

    // TunnelsManagerActivationDelegate
    void activationAttemptFailed(const std::shared_ptr<TunnelContainer>& tunnel,
                                 const ActivationAttemptError& error) override;
    void activationSucceeded(const std::shared_ptr<TunnelContainer>& tunnel) override;
    void activationFailed(const std::shared_ptr<TunnelContainer>& tunnel, const ActivationFailure& failure) override;

private:
    TunnelsTracker(std::shared_ptr<TunnelsManager> manager, TunnelsTrackerHooks hooks);
    ObservationToken observe(const std::shared_ptr<TunnelContainer>& tunnel);
    void statusChanged(const TunnelContainer& tunnel);
    void setCurrentTunnel(std::shared_ptr<TunnelContainer> tunnel);

    std::weak_ptr<StatusMenu> statusMenu_;
    std::weak_ptr<StatusItemController> statusItemController_;
    std::shared_ptr<TunnelsManager> tunnelsManager_;
    TunnelsTrackerHooks hooks_;
    std::vector<ObservationToken> tunnelStatusObservers_;
    std::shared_ptr<TunnelContainer> currentTunnel_;
};

}  // namespace quilvex

/*
 * Keeps currentTunnel_ and hands every change to the status menu, then the status item controller
 * (both held weakly), then the currentTunnelChanged hook. A tunnel becomes current whenever its
 * status is not down, and when the current one goes down the manager's busy tunnel takes its
 * place. One observation token per manager tunnel is kept in the manager's list order by the list
 * callbacks. Activation outcomes go out through the hooks, with alerts posted to the main queue.
 */
#include "app/TunnelsTracker.h"

#include "diagnostics/VpnFlag.h"

#include <algorithm>

namespace quilvex {

namespace {

// Counting deactivating as down moves the menu off a tunnel as soon as it starts disconnecting.
bool isDown(TunnelStatus s) { return s == TunnelStatus::inactive || s == TunnelStatus::deactivating; }

}  // namespace

std::shared_ptr<TunnelsTracker> TunnelsTracker::create(std::shared_ptr<TunnelsManager> manager,
                                                       TunnelsTrackerHooks hooks) {
    // Observing and registering as delegate happen after the shared_ptr exists, because observe
    // needs weak_from_this, which is empty inside the constructor.
    std::shared_ptr<TunnelsTracker> t(new TunnelsTracker(std::move(manager), std::move(hooks)));
    t->currentTunnel_ = t->tunnelsManager_->busyTunnel();
    for (const auto& tunnel : t->tunnelsManager_->tunnels()) t->tunnelStatusObservers_.push_back(t->observe(tunnel));
    t->tunnelsManager_->setTunnelsListDelegate(t);
    t->tunnelsManager_->setActivationDelegate(t);
    return t;
}

TunnelsTracker::TunnelsTracker(std::shared_ptr<TunnelsManager> manager, TunnelsTrackerHooks hooks)
    : tunnelsManager_(std::move(manager)), hooks_(std::move(hooks)) {}

ObservationToken TunnelsTracker::observe(const std::shared_ptr<TunnelContainer>& tunnel) {
    // The weak capture keeps a tunnel's observer from holding the tracker alive.
    return tunnel->observe([weak = weak_from_this()](const TunnelContainer& t) {
        if (auto self = weak.lock()) self->statusChanged(t);
    });
}

void TunnelsTracker::statusChanged(const TunnelContainer& tunnel) {
    // The manager's list is searched to get a shared_ptr for the reported reference; a tunnel not
    // in the list changes nothing, and neither does a down tunnel that is not current.
    if (!isDown(tunnel.status())) {
        for (const auto& t : tunnelsManager_->tunnels())
            if (t.get() == &tunnel) return setCurrentTunnel(t);
        return;
    }
    if (currentTunnel_.get() == &tunnel) setCurrentTunnel(tunnelsManager_->busyTunnel());
}

void TunnelsTracker::setCurrentTunnel(std::shared_ptr<TunnelContainer> tunnel) {
    currentTunnel_ = std::move(tunnel);
    if (auto menu = statusMenu_.lock()) menu->setCurrentTunnel(currentTunnel_);
    if (auto controller = statusItemController_.lock()) controller->setCurrentTunnel(currentTunnel_);
    if (hooks_.currentTunnelChanged) hooks_.currentTunnelChanged(currentTunnel_);
}

// Assigning pushes the current tunnel at once, so a menu attached later starts up to date.
void TunnelsTracker::setStatusMenu(std::weak_ptr<StatusMenu> menu) {
    statusMenu_ = std::move(menu);
    if (auto m = statusMenu_.lock()) m->setCurrentTunnel(currentTunnel_);
}

void TunnelsTracker::setStatusItemController(std::weak_ptr<StatusItemController> controller) {
    statusItemController_ = std::move(controller);
    if (auto c = statusItemController_.lock()) c->setCurrentTunnel(currentTunnel_);
}

void TunnelsTracker::didAddTunnel(std::size_t index) {
    auto tunnel = tunnelsManager_->tunnel(index);
    if (!isDown(tunnel->status())) setCurrentTunnel(tunnel);
    // Clamping turns an index past the end into an append instead of an out-of-range insert.
    auto at = std::min(index, tunnelStatusObservers_.size());
    tunnelStatusObservers_.insert(tunnelStatusObservers_.begin() + static_cast<std::ptrdiff_t>(at), observe(tunnel));
}

void TunnelsTracker::didMoveTunnel(std::size_t from, std::size_t to) {
    // A source index out of range is ignored and the tokens keep their order.
    if (from >= tunnelStatusObservers_.size()) return;
    auto token = std::move(tunnelStatusObservers_[from]);
    tunnelStatusObservers_.erase(tunnelStatusObservers_.begin() + static_cast<std::ptrdiff_t>(from));
    auto at = std::min(to, tunnelStatusObservers_.size());
    tunnelStatusObservers_.insert(tunnelStatusObservers_.begin() + static_cast<std::ptrdiff_t>(at), std::move(token));
}

void TunnelsTracker::didRemoveTunnel(std::size_t index) {
    if (index < tunnelStatusObservers_.size())
        tunnelStatusObservers_.erase(tunnelStatusObservers_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TunnelsTracker::activationAttemptFailed(const std::shared_ptr<TunnelContainer>&,
                                             const ActivationAttemptError& error) {
    // The alert text is built now, and is shown on the main queue with no follow-up action.
    auto alert = error.alertText(*hooks_.bundle);
    hooks_.main->async([present = hooks_.presentAlert, alert] {
        if (present) present(alert, nullptr);
    });
}

void TunnelsTracker::activationSucceeded(const std::shared_ptr<TunnelContainer>&) {
    // The VPN flag is set only when both defaults and process state were supplied.
    if (hooks_.standardDefaults && hooks_.state) setVPNFlag(true, *hooks_.standardDefaults, *hooks_.state);
    if (hooks_.startPeriodicCheck) hooks_.startPeriodicCheck();
    // The hook is copied when this is scheduled and runs kPageUpdateDelay (500 ms) later.
    hooks_.main->asyncAfter(kPageUpdateDelay, [update = hooks_.updatePage] {
        if (update) update();
    });
}

void TunnelsTracker::activationFailed(const std::shared_ptr<TunnelContainer>&, const ActivationFailure& failure) {
    // The registration answer can arrive on another thread: everything happens on the main queue.
    auto alert = failure.alertText(*hooks_.bundle);
    // Copying all the hooks keeps the task from touching the tracker. Network settings are offered
    // as the alert's follow-up, then the tunnels are disconnected.
    hooks_.main->async([hooks = hooks_, alert] {
        if (hooks.presentAlert) hooks.presentAlert(alert, hooks.openNetworkSettings);
        if (hooks.disconnectTunnels) hooks.disconnectTunnels();
    });
}

}  // namespace quilvex

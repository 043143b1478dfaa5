/*
 * Follows one connection at a time through upSince_, announced_ and lostTold_. setCurrentTunnel
 * starts a connection when the tunnel turns active and ends it when it turns inactive. refresh
 * announces the first handshake and reports silence past kRejectAfterTime, and serverLost tells of
 * the loss once. Every notification carries kNotificationId.
 */
#include "app/TunnelNotifications.h"

#include "platform/LocalizationKey.h"

#include <algorithm>

namespace quilvex {

TunnelNotifications::TunnelNotifications(std::shared_ptr<DesktopNotifier> notifier,
                                         std::shared_ptr<const Bundle> bundle,
                                         const std::shared_ptr<TunnelContainer>& initial, StatsReader stats,
                                         std::function<Clock::time_point()> now)
    : notifier_(std::move(notifier)), bundle_(std::move(bundle)), stats_(std::move(stats)), now_(std::move(now)),
      tunnel_(initial) {
    // A tunnel already up counts as announced, so it gets no connected notice, but its later loss
    // or disconnect is still told.
    if (status() == TunnelStatus::active) {
        upSince_ = now_();
        announced_ = true;
    }
}

TunnelStatus TunnelNotifications::status() const { return tunnel_ ? tunnel_->status() : TunnelStatus::inactive; }

void TunnelNotifications::setCurrentTunnel(const std::shared_ptr<TunnelContainer>& tunnel) {
    tunnel_ = tunnel;
    auto s = status();
    if (s == TunnelStatus::active) {
        // Repeated active assignments keep the first start time.
        if (!upSince_) upSince_ = now_();
        (void)refresh();
    } else if (s == TunnelStatus::inactive) {
        // Only an announced connection whose loss was not yet told gets the disconnect notice, so
        // a failed activation stays silent. Intermediate states leave all three fields as they
        // are.
        if (announced_ && !lostTold_)
            show(localizationKey("notifyTunnelDisconnectedTitle"), localizationKey("notifyTunnelDisconnectedMsg"));
        upSince_.reset();
        announced_ = lostTold_ = false;
    }
}

bool TunnelNotifications::refresh() {
    if (status() != TunnelStatus::active || !upSince_ || lostTold_) return false;
    auto figures = stats_ ? stats_(*tunnel_) : std::nullopt;
    auto handshake = figures ? figures->lastHandshake : std::nullopt;
    if (handshake && !announced_) {
        announced_ = true;
        show(localizationKey("notifyTunnelConnectedTitle"), localizationKey("notifyTunnelConnectedMsg"));
    }
    // A handshake of an earlier connection (a stats file not yet replaced) counts from this one's start.
    auto lastSign = handshake ? std::max(*handshake, *upSince_) : *upSince_;
    return now_() - lastSign > kRejectAfterTime;
}

void TunnelNotifications::serverLost() {
    if (lostTold_) return;
    lostTold_ = true;
    show(localizationKey("notifyTunnelLostTitle"), localizationKey("notifyTunnelLostMsg"));
}

void TunnelNotifications::show(const char* titleKey, const char* bodyKey) {
    notifier_->show({kNotificationId, bundle_->localizedString(titleKey), bundle_->localizedString(bodyKey)});
}

}  // namespace quilvex

#include "app/TunnelNotifications.h"

namespace quilvex {

namespace {

TunnelStatus statusOf(const std::shared_ptr<TunnelContainer>& tunnel) {
    return tunnel ? tunnel->status() : TunnelStatus::inactive;
}

}  // namespace

TunnelNotifications::TunnelNotifications(std::shared_ptr<DesktopNotifier> notifier,
                                         std::shared_ptr<const Bundle> bundle,
                                         const std::shared_ptr<TunnelContainer>& initial)
    : notifier_(std::move(notifier)), bundle_(std::move(bundle)), up_(statusOf(initial) == TunnelStatus::active) {}

void TunnelNotifications::setCurrentTunnel(const std::shared_ptr<TunnelContainer>& tunnel) {
    auto status = statusOf(tunnel);
    if (status == TunnelStatus::active && !up_) {
        up_ = true;
        show("notifyTunnelConnectedTitle", "notifyTunnelConnectedMsg");
    } else if (status == TunnelStatus::inactive && up_) {
        up_ = false;
        show("notifyTunnelDisconnectedTitle", "notifyTunnelDisconnectedMsg");
    }
}

void TunnelNotifications::show(const char* titleKey, const char* bodyKey) {
    notifier_->show({kNotificationId, bundle_->localizedString(titleKey), bundle_->localizedString(bodyKey)});
}

}  // namespace quilvex

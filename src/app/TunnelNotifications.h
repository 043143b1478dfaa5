#pragma once
// Desktop notifications that follow the current tunnel: one when it comes up, one when a tunnel
// that was up goes down. States in between (connecting, reconnecting, disconnecting) show
// nothing, and neither does an activation that fails before the tunnel was ever up (its alert
// says enough). Main queue only.
#include "platform/Bundle.h"
#include "platform/DesktopNotifier.h"
#include "tunnel-management/TunnelContainer.h"

#include <memory>

namespace quilvex {

class TunnelNotifications {
public:
    static constexpr const char* kNotificationId = "tunnel";

    // `initial` is the current tunnel at start: a tunnel already up then is no news.
    TunnelNotifications(std::shared_ptr<DesktopNotifier> notifier, std::shared_ptr<const Bundle> bundle,
                        const std::shared_ptr<TunnelContainer>& initial);

    // Every assignment of the current tunnel (none: nothing is up).
    void setCurrentTunnel(const std::shared_ptr<TunnelContainer>& tunnel);

private:
    void show(const char* titleKey, const char* bodyKey);

    std::shared_ptr<DesktopNotifier> notifier_;
    std::shared_ptr<const Bundle> bundle_;
    bool up_ = false;
};

}  // namespace quilvex

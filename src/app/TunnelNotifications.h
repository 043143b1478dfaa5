#pragma once
// Desktop notifications that follow the current tunnel: one when it first carries traffic (its
// first completed handshake; an up tunnel whose server never answers carries nothing), one when
// a tunnel that carried goes down, and one when its server went silent. States in between
// (connecting, reconnecting, disconnecting) show nothing, and neither does an activation that
// fails before the tunnel ever carried (its alert says enough). Main queue only.
#include "platform/Bundle.h"
#include "platform/DesktopNotifier.h"
#include "platform/TunnelStatsFile.h"
#include "tunnel-management/TunnelContainer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quilvex {

class TunnelNotifications {
public:
    static constexpr const char* kNotificationId = "tunnel";
    // The protocol's Reject-After-Time: no session lives longer, so an up tunnel without a
    // handshake for this long carries nothing.
    static constexpr std::chrono::seconds kRejectAfterTime{180};

    using Clock = std::chrono::system_clock;
    // The running tunnel's figures (the provider's stats file in production); nullopt while
    // there are none.
    using StatsReader = std::function<std::optional<TunnelStatsRecord>(const TunnelContainer&)>;

    // `initial` is the current tunnel at start: a tunnel already up then is no news.
    TunnelNotifications(std::shared_ptr<DesktopNotifier> notifier, std::shared_ptr<const Bundle> bundle,
                        const std::shared_ptr<TunnelContainer>& initial, StatsReader stats,
                        std::function<Clock::time_point()> now);

    // Every assignment of the current tunnel (none: nothing is up).
    void setCurrentTunnel(const std::shared_ptr<TunnelContainer>& tunnel);
    // Reads the figures again (the owner calls it every few seconds): announces the tunnel at its
    // first handshake. True, once per connection, when the up tunnel has had no handshake for
    // longer than kRejectAfterTime: the owner then tells the user with serverLost().
    [[nodiscard]] bool refresh();
    // The server stopped answering: one notification that says so and how to go on; the
    // disconnect that follows shows no second one.
    void serverLost();

private:
    void show(const char* titleKey, const char* bodyKey);
    TunnelStatus status() const;

    std::shared_ptr<DesktopNotifier> notifier_;
    std::shared_ptr<const Bundle> bundle_;
    StatsReader stats_;
    std::function<Clock::time_point()> now_;
    std::shared_ptr<TunnelContainer> tunnel_;
    // This connection: since when it is up, whether it was announced, whether its loss was told.
    std::optional<Clock::time_point> upSince_;
    bool announced_ = false;
    bool lostTold_ = false;
};

}  // namespace quilvex

#pragma once
// The status of a tunnel as the application shows it. Five values follow the system's
// connection status; `restarting` (stopped by us to start again) and `waiting` (queued behind
// another tunnel) exist only in this program.
#include "platform/VpnService.h"

#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

enum class TunnelStatus { inactive = 0, activating = 1, active = 2, deactivating = 3, reasserting = 4, restarting = 5, waiting = 6 };

constexpr TunnelStatus tunnelStatus(VpnStatus s) {
    switch (s) {
        case VpnStatus::connecting: return TunnelStatus::activating;
        case VpnStatus::connected: return TunnelStatus::active;
        case VpnStatus::reasserting: return TunnelStatus::reasserting;
        case VpnStatus::disconnecting: return TunnelStatus::deactivating;
        case VpnStatus::invalid:
        case VpnStatus::disconnected: break;
    }
    return TunnelStatus::inactive;
}

// "inactive", "activating", ... as the command-line tool prints them.
std::string_view statusName(TunnelStatus status);
std::optional<TunnelStatus> statusFromName(std::string_view name);

}  // namespace quilvex

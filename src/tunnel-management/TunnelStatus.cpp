/*
 * Converts tunnel statuses to printed names and back, using the enum's value as an index into one
 * table whose order must match the enum.
 */
#include "tunnel-management/TunnelStatus.h"

#include <array>

namespace quilvex {

namespace {
constexpr std::array<std::string_view, 7> kNames = {"inactive", "activating", "active", "deactivating",
                                                     "reasserting", "restarting", "waiting"};
}

std::string_view statusName(TunnelStatus status) { return kNames.at(static_cast<std::size_t>(status)); }

std::optional<TunnelStatus> statusFromName(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<TunnelStatus>(i);
    // An unknown name, matched case-sensitively, gives nullopt.
    return std::nullopt;
}

}  // namespace quilvex

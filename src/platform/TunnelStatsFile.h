#pragma once
// The figures a running tunnel provider publishes beside its status file: the time of the
// latest handshake and the bytes sent and received through the tunnel, in
// "<configuration id>.stats" of the status folder, replaced atomically (at most once a second,
// the writer's choice). Text, one "name value" line each:
//     handshake <Unix seconds of the latest handshake, 0 when none yet>
//     sent <bytes>
//     received <bytes>
//     dns <which manager took the tunnel's DNS servers, and which>   (absent when none were set)
// Unknown lines are ignored, so the file may grow. Removed when the tunnel stops.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quilvex {

struct TunnelStatsRecord {
    std::optional<std::chrono::system_clock::time_point> lastHandshake;  // none: no handshake yet
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    std::string dns{};
    friend bool operator==(const TunnelStatsRecord&, const TunnelStatsRecord&) = default;
};

std::string encodeTunnelStats(const TunnelStatsRecord& record);
std::optional<TunnelStatsRecord> decodeTunnelStats(const std::string& text);

[[nodiscard]] bool writeTunnelStats(const std::filesystem::path& dir, const std::string& identifier,
                                    const TunnelStatsRecord& record);
std::optional<TunnelStatsRecord> readTunnelStats(const std::filesystem::path& dir, const std::string& identifier);
void removeTunnelStats(const std::filesystem::path& dir, const std::string& identifier);

// "12 s ago", "3 min ago", "2 h ago" style age of a handshake, as a count and a unit, for the
// localized texts: seconds below two minutes, minutes below two hours, hours beyond. A time in
// the future (a clock stepped back) counts as now.
struct HandshakeAge {
    enum class Unit { seconds, minutes, hours };
    long count = 0;
    Unit unit = Unit::seconds;
    friend bool operator==(const HandshakeAge&, const HandshakeAge&) = default;
};
HandshakeAge handshakeAge(std::chrono::system_clock::time_point handshake, std::chrono::system_clock::time_point now);

}  // namespace quilvex

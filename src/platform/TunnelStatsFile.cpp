/*
 * Reads and writes the per-tunnel stats file as plain "name value" lines. encodeTunnelStats and
 * decodeTunnelStats turn a record into text and back. The write, read and remove functions refuse
 * a relative folder or an invalid identifier, then work on "<id>.stats" in that folder: writing
 * through an atomic replace with mode 0600, reading through a size-bounded read.
 */
#include "platform/TunnelStatsFile.h"

#include "platform/BoundedFile.h"
#include "platform/Files.h"
#include "platform/ProviderStatusFile.h"

#include <charconv>
#include <sstream>

namespace quilvex {
namespace fs = std::filesystem;

namespace {
fs::path statsPath(const fs::path& dir, const std::string& id) { return dir / (id + ".stats"); }
// A few lines, the longest naming the tunnel's DNS servers and search domains: far more than
// any real file holds.
constexpr std::size_t kMaxStatsFileSize = 64 * 1024;

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only a whole unsigned decimal number passes: "12x", "-1", an empty value or a trailing "\r"
    // are refused.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}
// One line, whatever the helper sent.
std::string dnsLine(std::string text) {
    // No DNS text means no line at all, which decode reads back as an empty string.
    if (text.empty()) return {};
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return "dns " + text + "\n";
}
}  // namespace

std::string encodeTunnelStats(const TunnelStatsRecord& r) {
    long long seconds = 0;
    if (r.lastHandshake)
        seconds = std::chrono::duration_cast<std::chrono::seconds>(r.lastHandshake->time_since_epoch()).count();
    // A handshake at or before the epoch would encode as 0, which decode reads as none, so it is
    // written as 1 instead; no handshake writes 0.
    return "handshake " + std::to_string(seconds < 1 && r.lastHandshake ? 1 : seconds) + "\nsent " +
           std::to_string(r.bytesSent) + "\nreceived " + std::to_string(r.bytesReceived) + "\n" + dnsLine(r.dns);
}

std::optional<TunnelStatsRecord> decodeTunnelStats(const std::string& text) {
    TunnelStatsRecord r;
    int seen = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string_view name(line.data(), space);
        if (name == "dns") {
            // The rest of the line is kept as it stands; encode has already turned any line break
            // inside it into a space.
            r.dns = line.substr(space + 1);
            continue;
        }
        auto value = number(std::string_view(line).substr(space + 1));
        // Unknown names are skipped even when their value is not a number, so new lines do not
        // break older readers.
        if (name != "handshake" && name != "sent" && name != "received") continue;
        // A known name with a bad value fails the whole record, not just that field.
        if (!value) return std::nullopt;
        ++seen;
        if (name == "handshake") {
            // A stored 0 leaves lastHandshake empty, matching the "no handshake yet" encoding.
            if (*value > 0) r.lastHandshake = std::chrono::system_clock::time_point(std::chrono::seconds(*value));
        } else if (name == "sent") {
            r.bytesSent = *value;
        } else {
            r.bytesReceived = *value;
        }
    }
    // Three counted lines are needed; a file cut short, say with only handshake and sent, yields
    // nothing.
    if (seen != 3) return std::nullopt;
    return r;
}

bool writeTunnelStats(const fs::path& dir, const std::string& id, const TunnelStatsRecord& record) {
    if (!dir.is_absolute() || !isValidConfigurationIdentifier(id)) return false;
    return writeFileAtomically(statsPath(dir, id), encodeTunnelStats(record), 0600);
}

std::optional<TunnelStatsRecord> readTunnelStats(const fs::path& dir, const std::string& id) {
    if (!dir.is_absolute() || !isValidConfigurationIdentifier(id)) return std::nullopt;
    // The provider writes it, and the client reads it on its main queue: a FIFO or a huge file
    // planted in its place must not hold the reader.
    auto text = readBoundedFile(statsPath(dir, id), kMaxStatsFileSize);
    if (!text) return std::nullopt;
    return decodeTunnelStats(*text);
}

void removeTunnelStats(const fs::path& dir, const std::string& id) {
    if (!dir.is_absolute() || !isValidConfigurationIdentifier(id)) return;
    std::error_code ec;
    fs::remove(statsPath(dir, id), ec);
}

HandshakeAge handshakeAge(std::chrono::system_clock::time_point handshake, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Example: 119 s ago gives 119 seconds, 120 s gives 2 minutes, 7199 s gives 119 minutes, 7200
    // s gives 2 hours; a handshake later than now gives 0 seconds.
    long seconds = now > handshake ? static_cast<long>(duration_cast<std::chrono::seconds>(now - handshake).count()) : 0;
    if (seconds < 120) return {seconds, HandshakeAge::Unit::seconds};
    if (seconds < 2 * 3600) return {seconds / 60, HandshakeAge::Unit::minutes};
    return {seconds / 3600, HandshakeAge::Unit::hours};
}

}  // namespace quilvex

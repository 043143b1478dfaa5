#pragma once
// The status a running tunnel provider publishes for its configuration: one small file per
// configuration in the user's runtime folder ("<status raw value> <pid> <sequence>\n"),
// replaced atomically, so every process of the user (the client, quilvexctl) reads the same
// status and a restarted client finds a tunnel that is still up. The sequence grows with every
// write, so a reader that comes late still sees that the status changed, even when it reads
// the same value as before (connecting, then disconnected again). A file without it (written
// by an older provider) reads as sequence 0.
#include "platform/VpnService.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quilvex {

struct ProviderStatusRecord {
    VpnStatus status = VpnStatus::disconnected;
    pid_t pid = 0;  // the provider process; 0 when none runs
    std::uint64_t sequence = 0;  // set by writeProviderStatus: one more than the file held
    friend bool operator==(const ProviderStatusRecord&, const ProviderStatusRecord&) = default;
};

// $XDG_RUNTIME_DIR/quilvex/tunnels (created 0700). Empty when no private folder of this user
// can be had there: every status and figures file below refuses a folder that is not absolute.
std::filesystem::path providerStatusDir();

// Only identifiers made of letters, digits and "-" name a file; anything else is refused.
bool isValidConfigurationIdentifier(const std::string& identifier);

[[nodiscard]] bool writeProviderStatus(const std::filesystem::path& dir, const std::string& identifier,
                                       ProviderStatusRecord record);
std::optional<ProviderStatusRecord> readProviderStatus(const std::filesystem::path& dir, const std::string& identifier);

}  // namespace quilvex

#pragma once
// The status a running tunnel provider publishes for its configuration: one small file per
// configuration in the user's runtime folder ("<status raw value> <pid>\n"), replaced
// atomically, so every process of the user (the client, quilvexctl) reads the same status and
// a restarted client finds a tunnel that is still up.
#include "platform/VpnService.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quilvex {

struct ProviderStatusRecord {
    VpnStatus status = VpnStatus::disconnected;
    pid_t pid = 0;  // the provider process; 0 when none runs
    friend bool operator==(const ProviderStatusRecord&, const ProviderStatusRecord&) = default;
};

// $XDG_RUNTIME_DIR/quilvex/tunnels (created 0700).
std::filesystem::path providerStatusDir();

// Only identifiers made of letters, digits and "-" name a file; anything else is refused.
bool isValidConfigurationIdentifier(const std::string& identifier);

[[nodiscard]] bool writeProviderStatus(const std::filesystem::path& dir, const std::string& identifier,
                                       ProviderStatusRecord record);
std::optional<ProviderStatusRecord> readProviderStatus(const std::filesystem::path& dir, const std::string& identifier);

}  // namespace quilvex

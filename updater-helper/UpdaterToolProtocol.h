#pragma once
// The messages between the application and the privileged update helper, over the helper's
// Unix stream socket, in the helpers' framing (Framing.h). One request and one reply per
// connection.
//
//   request  performUpdate: "performUpdate", current bundle path, new bundle path
//   request  ping:          "pingWithReply"
//   reply:                  "1" or "0" (ok), then the message text when there is one
#include "Framing.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::updater {

inline constexpr const char* kHelperLabel = "com.dravenholt.quilvex.updater";
// Where systemd's socket unit listens.
inline constexpr const char* kHelperSocketPath = "/run/quilvex-updater.sock";
// No message of this protocol comes near this size; a larger length is a broken peer.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

inline constexpr const char* kPerformUpdate = "performUpdate";
inline constexpr const char* kPing = "pingWithReply";

struct Reply {
    bool ok = false;
    std::optional<std::string> message;
    bool operator==(const Reply&) const = default;
};

std::string encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(const std::string& bytes);

// One request, one reply: nullopt when the helper cannot be reached or breaks the protocol.
std::optional<Reply> callHelper(const std::string& socketPath, const std::vector<std::string>& request,
                                std::chrono::milliseconds timeout);

}  // namespace quilvex::updater

#pragma once
// The messages between the application and the privileged update helper, over the helper's
// Unix stream socket. Each message is a 4-byte big-endian length followed by that many bytes;
// the bytes are a list of fields, each again a 4-byte length and its bytes. One request and
// one reply per connection.
//
//   request  performUpdate: "performUpdate", current bundle path, new bundle path
//   request  ping:          "pingWithReply"
//   reply:                  "1" or "0" (ok), then the message text when there is one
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

std::string encodeFields(const std::vector<std::string>& fields);
// nullopt when the bytes are not exactly a list of fields.
std::optional<std::vector<std::string>> decodeFields(const std::string& bytes);

std::string encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(const std::string& bytes);

// Blocking framed I/O on a connected stream socket. Each call gives up after `timeout`.
[[nodiscard]] bool sendMessage(int fd, const std::string& payload, std::chrono::milliseconds timeout);
std::optional<std::string> receiveMessage(int fd, std::chrono::milliseconds timeout);

// Connects to the helper's socket; -1 when nothing listens there.
int connectToHelper(const std::string& socketPath);

// One request, one reply: nullopt when the helper cannot be reached or breaks the protocol.
std::optional<Reply> callHelper(const std::string& socketPath, const std::vector<std::string>& request,
                                std::chrono::milliseconds timeout);

}  // namespace quilvex::updater

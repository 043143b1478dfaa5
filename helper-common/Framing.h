#pragma once
// The wire both root helpers and their clients speak over a Unix stream socket. A frame is a
// 4-byte big-endian length and that many bytes; the bytes are a list of fields, each again a
// 4-byte length and its bytes. Descriptors may ride along with a frame's first byte
// (SCM_RIGHTS). Each helper's protocol header says which fields its messages carry; this file
// is the only place that reads or writes a length.
#include "UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilvex::wire {

inline constexpr std::size_t kLengthBytes = 4;
// Descriptors one frame may carry.
inline constexpr std::size_t kMaxFds = 4;

// The 4-byte length of `n` bytes, and the length at the start of `head` (kLengthBytes long).
std::string lengthPrefix(std::size_t n);
std::size_t lengthAt(std::string_view head);

std::string encodeFields(const std::vector<std::string>& fields);
// nullopt when the bytes are not exactly a list of fields.
std::optional<std::vector<std::string>> decodeFields(std::string_view bytes);

// Blocking framed I/O on a connected stream socket; each call gives up after `timeout`.
// `fds` (at most kMaxFds) are sent with the frame's first byte; the caller keeps them.
[[nodiscard]] bool sendFrame(int fd, std::string_view payload, const std::vector<int>& fds,
                             std::chrono::milliseconds timeout);
[[nodiscard]] bool sendFields(int fd, const std::vector<std::string>& fields, std::chrono::milliseconds timeout,
                              const std::vector<int>& fds = {});

struct Frame {
    std::string payload;
    std::vector<privileged::UniqueFd> fds;  // received with the frame, close-on-exec
};
// nullopt on timeout, end of stream, a length over `maxBytes`, or descriptors cut off.
std::optional<Frame> receiveFrame(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout);

struct FieldsFrame {
    std::vector<std::string> fields;
    std::vector<privileged::UniqueFd> fds;
};
// A frame whose payload is a list of fields; nullopt as above or when it is not.
std::optional<FieldsFrame> receiveFields(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout);

// Frames cut out of bytes as a non-blocking reader gets them.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxBytes) : maxBytes_(maxBytes) {}
    struct TooLong {
        std::size_t length;
    };
    // Appends what was read.
    void append(const char* bytes, std::size_t n) { buffer_.append(bytes, n); }
    // The next whole frame's payload; std::monostate while one is incomplete; TooLong when the
    // peer announced more than the limit (the connection is then of no further use).
    std::variant<std::monostate, std::string, TooLong> next();
    // Bytes waiting for the rest of their frame.
    std::size_t pending() const { return buffer_.size(); }

private:
    std::size_t maxBytes_;
    std::string buffer_;
};

// A connected stream socket to the Unix socket at `path`; invalid when nothing listens there.
privileged::UniqueFd connectTo(const std::string& path);

}  // namespace quilvex::wire

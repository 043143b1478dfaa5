/*
 * Length-prefixed framing over a Unix stream socket: a frame is a big-endian length of
 * kLengthBytes followed by the payload, which may itself be a run of length-prefixed fields.
 * sendFrame writes the whole frame under one deadline and attaches descriptors as SCM_RIGHTS.
 * receiveFrame reads the header and then the payload under one shared deadline and collects any
 * descriptors that arrive. FrameReader splits frames the same way out of bytes already gathered in
 * buffer_. connectTo opens the client side.
 */
#include "Framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace quilvex::wire {
namespace {

using privileged::UniqueFd;

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events`; false at the deadline or on an error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The remaining time is worked out again each round, so retries after EINTR do not stretch
        // the deadline. Under 1 ms left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // Any readiness counts, POLLERR and POLLHUP included; the following recvmsg or sendmsg
        // then reports the failure.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Reads exactly n bytes; descriptors that come with them are appended to `fds`.
bool readExactly(int fd, char* p, std::size_t n, std::vector<UniqueFd>& fds, Clock::time_point deadline) {
    while (n > 0) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        iovec iov{p, n};
        // There is room for kMaxFds descriptors per call; more than that sets MSG_CTRUNC.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC keeps received descriptors out of programs exec'd later. MSG_DONTWAIT
        // is used because poll has already waited.
        ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A result of 0 means the peer closed in the middle of the frame.
        if (r <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // For example, two descriptors give (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2.
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.emplace_back(received);
            }
        }
        // Descriptors cut off for want of room would be lost; a peer that sends more is broken.
        if (msg.msg_flags & MSG_CTRUNC) return false;
        // Descriptors may come with any chunk of a partial read, and all of them are gathered.
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

std::string lengthPrefix(std::size_t n) {
    std::string out(kLengthBytes, '\0');
    // The shifts assume four bytes, most significant first: 258 becomes 00 00 01 02.
    for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    return out;
}

// The caller must supply at least kLengthBytes bytes; nothing here checks that.
std::size_t lengthAt(std::string_view head) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) n = (n << 8) | static_cast<unsigned char>(head[i]);
    return n;
}

std::string encodeFields(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out += lengthPrefix(f.size());
        out += f;
    }
    return out;
}

std::optional<std::vector<std::string>> decodeFields(std::string_view bytes) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A cut header or a field longer than the rest rejects the whole payload. An empty payload
        // decodes to no fields, and empty fields are allowed.
        if (bytes.size() - at < kLengthBytes) return std::nullopt;
        std::size_t n = lengthAt(bytes.substr(at));
        at += kLengthBytes;
        // Comparing against the remainder, rather than at + n, cannot overflow.
        if (n > bytes.size() - at) return std::nullopt;
        fields.emplace_back(bytes.substr(at, n));
        at += n;
    }
    return fields;
}

bool sendFrame(int fd, std::string_view payload, const std::vector<int>& fds, std::chrono::milliseconds timeout) {
    // The payload may be no longer than the header can express, and the descriptors must fit the
    // control buffer that the receiver reserves.
    if (fds.size() > kMaxFds || payload.size() > 0xffffffffu) return false;
    std::string frame = lengthPrefix(payload.size());
    frame += payload;
    auto deadline = Clock::now() + timeout;
    const char* p = frame.data();
    std::size_t n = frame.size();
    bool first = true;
    while (n > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        iovec iov{const_cast<char*>(p), n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
        // Descriptors go only with the first sendmsg; if it writes part of the frame, later chunks
        // carry none.
        if (first && !fds.empty()) {
            msg.msg_control = control;
            // The length covers the descriptors actually sent, not the whole buffer.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        first = false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool sendFields(int fd, const std::vector<std::string>& fields, std::chrono::milliseconds timeout,
                const std::vector<int>& fds) {
    return sendFrame(fd, encodeFields(fields), fds, timeout);
}

std::optional<Frame> receiveFrame(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    Frame frame;
    char head[kLengthBytes];
    if (!readExactly(fd, head, sizeof head, frame.fds, deadline)) return std::nullopt;
    std::size_t n = lengthAt({head, sizeof head});
    // The length is checked before resizing, so a peer cannot make this allocate more than
    // maxBytes.
    if (n > maxBytes) return std::nullopt;
    frame.payload.resize(n);
    if (!readExactly(fd, frame.payload.data(), n, frame.fds, deadline)) return std::nullopt;
    return frame;
}

std::optional<FieldsFrame> receiveFields(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout) {
    auto frame = receiveFrame(fd, maxBytes, timeout);
    if (!frame) return std::nullopt;
    auto fields = decodeFields(frame->payload);
    if (!fields) return std::nullopt;
    return FieldsFrame{std::move(*fields), std::move(frame->fds)};
}

// Returns monostate while more bytes are needed, TooLong as soon as the header exceeds maxBytes_
// (without waiting for the payload), or else the first payload, which is removed from buffer_. The
// caller calls again for any later frame.
std::variant<std::monostate, std::string, FrameReader::TooLong> FrameReader::next() {
    if (buffer_.size() < kLengthBytes) return std::monostate{};
    std::size_t length = lengthAt(buffer_);
    if (length > maxBytes_) return TooLong{length};
    if (buffer_.size() < kLengthBytes + length) return std::monostate{};
    std::string payload = buffer_.substr(kLengthBytes, length);
    buffer_.erase(0, kLengthBytes + length);
    return payload;
}

privileged::UniqueFd connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the closing NUL, so a path that fills it is refused.
    if (path.size() >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

}  // namespace quilvex::wire

#include "NetworkHelperProtocol.h"

#include "UpdaterToolProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilvex::nethelper {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxFds = 4;

bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

void closeAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Reads exactly n bytes; descriptors that come with them are appended to `fds`.
bool readExactly(int fd, char* p, std::size_t n, std::vector<int>& fds, Clock::time_point deadline) {
    while (n > 0) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        iovec iov{p, n};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.push_back(received);
            }
        }
        // Descriptors cut off for want of room would be lost; a peer that sends more is broken.
        if (msg.msg_flags & MSG_CTRUNC) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

bool sendFrame(int fd, const std::vector<std::string>& fields, const std::vector<int>& fds,
               std::chrono::milliseconds timeout) {
    if (fds.size() > kMaxFds) return false;
    std::string payload = updater::encodeFields(fields);
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((payload.size() >> (24 - 8 * i)) & 0xff);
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
        if (first && !fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        first = false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<Frame> receiveFrame(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    Frame frame;
    char head[4];
    if (!readExactly(fd, head, sizeof head, frame.fds, deadline)) {
        closeAll(frame.fds);
        return std::nullopt;
    }
    std::size_t n = 0;
    for (char c : head) n = (n << 8) | static_cast<unsigned char>(c);
    std::string payload;
    if (n > maxBytes) {
        closeAll(frame.fds);
        return std::nullopt;
    }
    payload.resize(n);
    if (!readExactly(fd, payload.data(), n, frame.fds, deadline)) {
        closeAll(frame.fds);
        return std::nullopt;
    }
    auto fields = updater::decodeFields(payload);
    if (!fields) {
        closeAll(frame.fds);
        return std::nullopt;
    }
    frame.fields = std::move(*fields);
    return frame;
}

}  // namespace quilvex::nethelper

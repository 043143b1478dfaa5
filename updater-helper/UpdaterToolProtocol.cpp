#include "UpdaterToolProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quilvex::updater {

namespace {

void putLength(std::string& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

std::size_t getLength(const char* p) {
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(p[i]);
    return n;
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until fd is ready for `events`; false at the deadline or on an error.
bool waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool writeAll(int fd, const char* p, std::size_t n, Deadline deadline) {
    while (n > 0) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readAll(int fd, char* p, std::size_t n, Deadline deadline) {
    while (n > 0) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

std::string encodeFields(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        putLength(out, f.size());
        out += f;
    }
    return out;
}

std::optional<std::vector<std::string>> decodeFields(const std::string& bytes) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) return std::nullopt;
        std::size_t n = getLength(bytes.data() + at);
        at += 4;
        if (n > bytes.size() - at) return std::nullopt;
        fields.emplace_back(bytes, at, n);
        at += n;
    }
    return fields;
}

std::string encodeReply(const Reply& reply) {
    std::vector<std::string> fields{reply.ok ? "1" : "0"};
    if (reply.message) fields.push_back(*reply.message);
    return encodeFields(fields);
}

std::optional<Reply> decodeReply(const std::string& bytes) {
    auto fields = decodeFields(bytes);
    if (!fields || fields->empty() || fields->size() > 2) return std::nullopt;
    const auto& flag = (*fields)[0];
    if (flag != "1" && flag != "0") return std::nullopt;
    Reply r{flag == "1", std::nullopt};
    if (fields->size() == 2) r.message = (*fields)[1];
    return r;
}

bool sendMessage(int fd, const std::string& payload, std::chrono::milliseconds timeout) {
    if (payload.size() > kMaxMessageBytes) return false;
    std::string frame;
    putLength(frame, payload.size());
    frame += payload;
    return writeAll(fd, frame.data(), frame.size(), std::chrono::steady_clock::now() + timeout);
}

std::optional<std::string> receiveMessage(int fd, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char head[4];
    if (!readAll(fd, head, sizeof head, deadline)) return std::nullopt;
    std::size_t n = getLength(head);
    if (n > kMaxMessageBytes) return std::nullopt;
    std::string payload(n, '\0');
    if (!readAll(fd, payload.data(), n, deadline)) return std::nullopt;
    return payload;
}

int connectToHelper(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<Reply> callHelper(const std::string& socketPath, const std::vector<std::string>& request,
                                std::chrono::milliseconds timeout) {
    int fd = connectToHelper(socketPath);
    if (fd < 0) return std::nullopt;
    std::optional<Reply> reply;
    if (sendMessage(fd, encodeFields(request), timeout)) {
        if (auto bytes = receiveMessage(fd, timeout)) reply = decodeReply(*bytes);
    }
    ::close(fd);
    return reply;
}

}  // namespace quilvex::updater

#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quilvex {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLockName = "app.lock";
constexpr const char* kSocketName = "app.sock";
constexpr const char* kAnswer = "ok";

std::string errorText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder exists, is a real folder of this user and nobody else may enter it.
std::optional<std::string> prepareFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errorText("cannot create " + folder.string());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return errorText("cannot inspect " + folder.string());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return folder.string() + " is not a private folder of this user";
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return errorText("cannot restrict " + folder.string());
    return std::nullopt;
}

bool fillAddress(const fs::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

bool peerIsThisUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Waits for `events` on `fd` until `deadline`.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool sendMessage(int fd, const std::string& text) {
    std::string frame(4, '\0');
    auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    frame += text;
    const char* p = frame.data();
    std::size_t left = frame.size();
    while (left > 0) {
        ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    return true;
}

// One framed message, read before `deadline`; nullopt when late, short or too long.
std::optional<std::string> receiveMessage(int fd, Clock::time_point deadline) {
    std::string buf;
    std::size_t want = 4;
    bool haveLength = false;
    while (buf.size() < want) {
        if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
        char chunk[SingleInstance::kMaxMessage];
        ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, want - buf.size()), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(r));
        if (!haveLength && buf.size() == 4) {
            std::uint32_t n = 0;
            for (unsigned char c : buf) n = (n << 8) | c;
            if (n > SingleInstance::kMaxMessage) return std::nullopt;
            haveLength = true;
            want = 4 + n;
        }
    }
    return buf.substr(4);
}

}  // namespace

fs::path SingleInstance::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return fs::path(runtime) / "quilvex";
    return fs::path("/tmp") / ("quilvex-" + std::to_string(::getuid()));
}

SingleInstance::Claim SingleInstance::claim(const fs::path& folder, const std::string& request,
                                            std::chrono::milliseconds timeout) {
    Claim result;
    if (auto error = prepareFolder(folder)) {
        result.error = *error;
        return result;
    }
    const fs::path lockPath = folder / kLockName;
    const fs::path socketPath = folder / kSocketName;
    sockaddr_un addr{};
    if (!fillAddress(socketPath, addr)) {
        result.error = "socket path too long: " + socketPath.string();
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0) {
            result.error = errorText("cannot open " + lockPath.string());
            return result;
        }
        if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
            // The one client. A socket file left by a run that crashed is replaced.
            ::unlink(socketPath.c_str());
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // The folder already keeps others out; the socket's own mode says so as well.
            mode_t old = ::umask(0177);
            bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::umask(old);
            if (!bound || ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
                result.error = errorText("cannot listen on " + socketPath.string());
                if (fd >= 0) ::close(fd);
                ::close(lockFd);
                return result;
            }
            result.outcome = Outcome::primary;
            result.instance.reset(new SingleInstance(lockFd, fd, socketPath));
            return result;
        }
        int lockErrno = errno;
        ::close(lockFd);
        if (lockErrno != EWOULDBLOCK && lockErrno != EINTR) {
            errno = lockErrno;
            result.error = errorText("cannot lock " + lockPath.string());
            return result;
        }
        // Another client runs: ask it to show itself.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (!peerIsThisUser(fd)) {
                ::close(fd);
                result.error = socketPath.string() + " is served by another user";
                return result;
            }
            if (sendMessage(fd, request)) {
                auto answer = receiveMessage(fd, deadline);
                ::close(fd);
                result.outcome = Outcome::handedOver;
                result.acknowledged = answer == kAnswer;
                return result;
            }
        }
        if (fd >= 0) ::close(fd);
        // The running client has the lock but no socket yet (it is starting) or no more (it is
        // ending): look again shortly, within the time-out.
        if (Clock::now() >= deadline) {
            result.error = "another instance holds " + lockPath.string() + " but does not answer";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SingleInstance::~SingleInstance() {
    ::close(listenFd_);
    // Removed while the lock is still held, so the next client's socket is never the one removed.
    ::unlink(socketPath_.c_str());
    ::close(lockFd_);
}

void SingleInstance::serve(const std::function<void(const std::string& request)>& onRequest) {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: nobody else is waiting
        }
        std::optional<std::string> request;
        if (peerIsThisUser(fd)) {
            // The request follows the connect at once; a peer that sends nothing is not waited for long.
            request = receiveMessage(fd, Clock::now() + std::chrono::milliseconds(200));
            if (request != kReopen && request != kHidden) request.reset();
            // A starter that gave up waiting misses the answer; the request counts all the same.
            if (request) sendMessage(fd, kAnswer);
        }
        ::close(fd);
        if (request && onRequest) onRequest(*request);
    }
}

void SingleInstance::serveRequests(
    const std::function<std::optional<std::string>(const std::string& request)>& answer) {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: nobody else is waiting
        }
        if (peerIsThisUser(fd)) {
            if (auto request = receiveMessage(fd, Clock::now() + std::chrono::milliseconds(200))) {
                if (auto reply = answer ? answer(*request) : std::nullopt)
                    sendMessage(fd, reply->substr(0, kMaxMessage));
            }
        }
        ::close(fd);
    }
}

std::optional<std::string> SingleInstance::ask(const fs::path& folder, const std::string& request,
                                               std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    if (!fillAddress(folder / kSocketName, addr)) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peerIsThisUser(fd) &&
        sendMessage(fd, request))
        answer = receiveMessage(fd, Clock::now() + timeout);
    ::close(fd);
    return answer;
}

}  // namespace quilvex

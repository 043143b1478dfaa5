#include "platform/SingleInstance.h"

#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

struct Receipt {
    enum State { waiting, complete, failed } state;
    std::string text;
};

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

// What has arrived of one framed message on a non-blocking socket, without waiting for more.
Receipt receiveAvailable(int fd, std::string& buf) {
    for (;;) {
        std::size_t want = 4;
        if (buf.size() >= 4) {
            std::uint32_t n = 0;
            for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buf[i]);
            if (n > SingleInstance::kMaxMessage) return {Receipt::failed, {}};
            want = 4 + n;
            if (buf.size() == want) return {Receipt::complete, buf.substr(4)};
        }
        char chunk[SingleInstance::kMaxMessage + 4];
        ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, want - buf.size()), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Receipt::waiting, {}};
        if (r <= 0) return {Receipt::failed, {}};
        buf.append(chunk, static_cast<std::size_t>(r));
    }
}

}  // namespace

fs::path SingleInstance::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return fs::path(runtime) / "quilvex";
    // Empty when refused: claim() and ask() fail on it.
    return privateTemporaryFolder("quilvex-" + std::to_string(::getuid())).value_or(fs::path());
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
            // The folder already keeps others out; the socket's own mode says so as well. The
            // umask stays as it is: other threads may be creating files.
            bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (!bound || ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
                result.error = errorText("cannot listen on " + socketPath.string());
                if (fd >= 0) ::close(fd);
                ::close(lockFd);
                return result;
            }
            // One descriptor for the main loop to watch: the listening socket, the connections
            // whose request is still coming, and a timer for the first of their deadlines.
            int pollFd = ::epoll_create1(EPOLL_CLOEXEC);
            int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            epoll_event listening{EPOLLIN, {.fd = fd}}, timer{EPOLLIN, {.fd = timerFd}};
            if (pollFd < 0 || timerFd < 0 || ::epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &listening) != 0 ||
                ::epoll_ctl(pollFd, EPOLL_CTL_ADD, timerFd, &timer) != 0) {
                result.error = errorText("cannot watch " + socketPath.string());
                for (int d : {pollFd, timerFd, fd, lockFd})
                    if (d >= 0) ::close(d);
                return result;
            }
            result.outcome = Outcome::primary;
            result.instance.reset(new SingleInstance(lockFd, fd, socketPath));
            result.instance->pollFd_ = pollFd;
            result.instance->timerFd_ = timerFd;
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
    for (const auto& p : pending_) ::close(p.fd);
    for (int fd : {pollFd_, timerFd_})
        if (fd >= 0) ::close(fd);
    ::close(listenFd_);
    // Removed while the lock is still held, so the next client's socket is never the one removed.
    ::unlink(socketPath_.c_str());
    ::close(lockFd_);
}

void SingleInstance::serve(const std::function<void(const std::string& request)>& onRequest) {
    std::vector<std::string> requests;
    serveRequests([&](const std::string& request) -> std::optional<std::string> {
        if (request != kReopen && request != kHidden) return std::nullopt;
        requests.push_back(request);
        // A starter that gave up waiting misses the answer; the request counts all the same.
        return std::string(kAnswer);
    });
    if (onRequest)
        for (const auto& r : requests) onRequest(r);
}

void SingleInstance::dropPending(std::size_t index) {
    ::epoll_ctl(pollFd_, EPOLL_CTL_DEL, pending_[index].fd, nullptr);
    ::close(pending_[index].fd);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SingleInstance::serveRequests(
    const std::function<std::optional<std::string>(const std::string& request)>& answer) {
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto r = ::read(timerFd_, &expirations, sizeof expirations);
    // New connections join the waiting ones; nobody is waited for here. A request follows its
    // connect at once, so one still silent at its deadline is closed, and only a few may wait.
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // EAGAIN: nobody else is waiting
        }
        if (!peerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        if (pending_.size() >= kMaxWaitingConnections) dropPending(0);
        epoll_event e{EPOLLIN, {.fd = fd}};
        ::epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &e);
        pending_.push_back({fd, Clock::now() + kRequestDeadline, {}});
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < pending_.size();) {
        auto& p = pending_[i];
        auto request = receiveAvailable(p.fd, p.buffer);
        if (request.state == Receipt::waiting && now < p.deadline) {
            ++i;
            continue;
        }
        if (request.state == Receipt::complete) {
            if (auto reply = answer ? answer(request.text) : std::nullopt) sendMessage(p.fd, reply->substr(0, kMaxMessage));
        }
        dropPending(i);
    }
    // The timer wakes the main loop at the first deadline still ahead.
    itimerspec next{};
    if (!pending_.empty()) {
        auto first = std::min_element(pending_.begin(), pending_.end(),
                                      [](const auto& a, const auto& b) { return a.deadline < b.deadline; })->deadline;
        auto left = std::max<Clock::duration>(first - Clock::now(), std::chrono::milliseconds(1));
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        next.it_value.tv_sec = secs.count();
        next.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count();
    }
    ::timerfd_settime(timerFd_, 0, &next, nullptr);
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

/*
 * Implements framed local stream sockets and the private folders they live in. A UnixConnection
 * writes each message as a length prefix plus payload under a send lock, and reads it back with
 * poll and recv against one deadline. A UnixListener binds a socket file with mode 0600 in a
 * folder checked by makePrivateDirectory, and a self-pipe lets close() on any thread end a blocked
 * accept(). userRuntimeDir and privateTemporaryFolder choose where sockets go, falling back to the
 * caches folder when the shared temporary one is not this user's private folder.
 */
#include "platform/UnixSocket.h"

#include "platform/Locations.h"

#include "Framing.h"


#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

constexpr int kAcceptRetryMillis = 100;

bool fillAddress(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // An empty path, or one that leaves no room for the terminating NUL, is refused; the copy
    // includes that NUL.
    if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

int connectFd(const fs::path& path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

UnixConnection::~UnixConnection() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<UnixConnection> UnixConnection::connect(const fs::path& path) {
    int fd = connectFd(path);
    if (fd < 0) return nullptr;
    return std::make_unique<UnixConnection>(fd);
}

std::optional<PeerCredentials> UnixConnection::peerCredentials() const {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool UnixConnection::send(std::string_view payload) {
    // The size is checked before the frame is built, so an oversized payload sends nothing at all.
    if (payload.size() > kMaxSocketMessageSize) return false;
    std::string frame = wire::lengthPrefix(payload.size());
    frame.append(payload);
    // The frame is complete before the lock, and one lock holds across all partial writes, so two
    // sending threads never interleave their bytes.
    std::lock_guard lock(sendMutex_);
    std::size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error here instead of raising SIGPIPE.
        ssize_t w = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool UnixConnection::readAll(char* out, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::size_t done = 0;
    while (done < n) {
        int wait = -1;
        if (deadline) {
            // The time left is recomputed before each wait, so one deadline bounds all the partial
            // reads together, not each recv.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait = static_cast<int>(left.count());
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        // Zero from poll means the deadline passed; a negative value other than EINTR is an error.
        if (r <= 0) return false;
        ssize_t got = ::recv(fd_, out + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means the peer closed the stream.
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> UnixConnection::receive(std::optional<std::chrono::milliseconds> timeout) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    char head[wire::kLengthBytes];
    if (!readAll(head, sizeof head, deadline)) return std::nullopt;
    std::size_t n = wire::lengthAt({head, sizeof head});
    // After a length above the limit the stream's position is unknown, so the connection is shut
    // down and later receives see its end.
    if (n > kMaxSocketMessageSize) {
        shutdown();
        return std::nullopt;
    }
    std::string payload(n, '\0');
    // A payload cut short is treated the same way: nothing of it is returned and the connection is
    // ended.
    if (!readAll(payload.data(), n, deadline)) {
        shutdown();
        return std::nullopt;
    }
    return payload;
}

void UnixConnection::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

UnixListener::~UnixListener() {
    // close() wakes any waiting accept and removes the socket file before the descriptors are
    // closed.
    close();
    ::close(fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

std::unique_ptr<UnixListener> UnixListener::listen(const fs::path& path, std::string* why) {
    auto fail = [why](const std::string& text) -> std::unique_ptr<UnixListener> {
        if (why) *why = text;
        return nullptr;
    };
    if (!makePrivateDirectory(path.parent_path())) return fail("cannot create " + path.parent_path().string());
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return fail("socket path too long");
    // A socket file that still answers belongs to a live listener: leave it.
    if (int live = connectFd(path); live >= 0) {
        ::close(live);
        return fail("another process listens at " + path.string());
    }
    ::unlink(path.c_str());
    // Reached only when nobody answered the probe, so the file just unlinked was a stale one.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    // The folder is private (checked above), so nobody else can reach the socket before its
    // own mode says so too; the process's umask is left alone, as other threads create files.
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The mode is set right after bind, before listen lets anyone connect; a chmod failure fails
    // the listener like a bind failure.
    if (rc == 0) rc = ::chmod(path.c_str(), 0600);
    if (rc != 0 || ::listen(fd, 16) != 0) {
        std::string text = std::strerror(errno);
        ::close(fd);
        return fail(text);
    }
    // From here the listener owns the socket, so a failing pipe2 below closes it through the
    // destructor.
    std::unique_ptr<UnixListener> l(new UnixListener(fd, path));
    // The wake pipe: close() writes to its write end, and accept() polls its read end.
    if (::pipe2(l->wake_, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    return l;
}

std::unique_ptr<UnixConnection> UnixListener::accept() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // A readable wake pipe or a poll error ends accepting; the wake byte is never read, so
        // every later accept returns nullptr at once.
        if (r < 0 || (p[1].revents & POLLIN)) return nullptr;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) return std::make_unique<UnixConnection>(c);
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory for now: the waiting connection stays queued and the
            // listener lives on. A pause (ended early by close()) keeps this from spinning.
            pollfd w{wake_[0], POLLIN, 0};
            if (::poll(&w, 1, kAcceptRetryMillis) > 0) return nullptr;
            continue;
        }
        // EINTR, ECONNABORTED and EAGAIN leave the listener usable and are retried; any other
        // error ends accepting.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return nullptr;
    }
}

void UnixListener::close() {
    std::lock_guard lock(mutex_);
    // closed_, under the mutex, makes close idempotent: the file is unlinked and the wake byte
    // written only once.
    if (closed_) return;
    closed_ = true;
    ::unlink(path_.c_str());
    if (wake_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto w = ::write(wake_[1], &b, 1);
    }
}

bool makePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    // Parents are made with default modes and their errors ignored; only the last component is
    // checked below.
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    // lstat does not follow a link, so a symlink in place of the folder fails S_ISDIR, and another
    // user's folder fails the owner check.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // A folder of this user with other mode bits, from the umask or made 0755 earlier, is brought
    // to 0700.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

std::optional<fs::path> privateTemporaryFolder(const std::string& name) {
    fs::path shared = fs::temp_directory_path() / name;
    if (makePrivateDirectory(shared)) return shared;
    // Someone else made it first (another user, or a link to elsewhere): status files and
    // sockets never go there. The user's own caches folder is private by nature, unless it
    // lies in a shared place too (HOME unset puts it under /tmp): then it is held to the
    // same test, and nothing is handed out when it fails.
    fs::path own = Locations::fromEnvironment().cachesDir / name;
    const bool ownIsPrivate = makePrivateDirectory(own);
    // The notice is printed once per process, whatever name or outcome later calls have.
    static std::once_flag said;
    std::call_once(said, [&] {
        if (ownIsPrivate)
            std::fprintf(stderr, "quilvex: %s is not a private folder of this user; using %s\n", shared.c_str(), own.c_str());
        else
            std::fprintf(stderr, "quilvex: neither %s nor %s is a private folder of this user\n", shared.c_str(), own.c_str());
    });
    if (!ownIsPrivate) return std::nullopt;
    return own;
}

std::optional<fs::path> userRuntimeDir() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when set to an absolute path; otherwise a per-uid private
    // folder in the temporary folder is used.
    std::optional<fs::path> base = v && *v == '/' ? std::optional<fs::path>(v)
                                                  : privateTemporaryFolder("quilvex-runtime-" + std::to_string(::getuid()));
    if (!base) return std::nullopt;
    fs::path dir = *base / "quilvex";
    // The quilvex subfolder is held to the private-folder test even inside XDG_RUNTIME_DIR.
    if (!makePrivateDirectory(dir)) return std::nullopt;
    return dir;
}

std::optional<fs::path> processExecutable(pid_t pid) {
    std::error_code ec;
    // Resolves the process's /proc exe link; a process that is gone or whose link cannot be read
    // gives nullopt.
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

}  // namespace quilvex

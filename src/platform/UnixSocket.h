#pragma once
// Local stream sockets between the programs of one user, carrying length-prefixed messages
// (4-byte big-endian length, then the payload). A length above the limit, a short read or a
// broken stream ends the connection; nothing of such a message is handed on.
//
// Sockets live in the user's runtime folder, created 0700; each socket file is 0600. The
// receiving side checks its peer (peerCredentials) before it trusts a single byte.
// A connection may be used from two threads: one receiving, any other sending.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quilvex {

inline constexpr std::size_t kMaxSocketMessageSize = 64 * 1024;

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class UnixConnection {
public:
    explicit UnixConnection(int fd) : fd_(fd) {}
    ~UnixConnection();
    UnixConnection(const UnixConnection&) = delete;
    UnixConnection& operator=(const UnixConnection&) = delete;

    // Connects to the socket at `path`; nullptr when nobody listens there.
    static std::unique_ptr<UnixConnection> connect(const std::filesystem::path& path);

    // The peer as the kernel saw it when the connection was made.
    std::optional<PeerCredentials> peerCredentials() const;
    // Sends one message; false when the connection is broken or the payload too large.
    [[nodiscard]] bool send(std::string_view payload);
    // The next message; nullopt at the end of the stream, on an error, a malformed length or
    // when `timeout` passes first.
    std::optional<std::string> receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Ends both directions; a receive blocked on another thread returns.
    void shutdown();

private:
    bool readAll(char* out, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline);
    int fd_;
    std::mutex sendMutex_;
};

class UnixListener {
public:
    ~UnixListener();
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    // Listens at `path` (parent created 0700, socket 0600). A leftover socket file nobody
    // answers on is replaced; a live one is not. nullptr with `why` set on failure.
    static std::unique_ptr<UnixListener> listen(const std::filesystem::path& path, std::string* why = nullptr);
    // Waits for the next connection; nullptr once closed. Running out of descriptors does not
    // end it: it waits a moment and tries again.
    std::unique_ptr<UnixConnection> accept();
    // Stops accepting and removes the socket file. Any thread.
    void close();
    const std::filesystem::path& path() const { return path_; }

private:
    UnixListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    int wake_[2] = {-1, -1};
    std::filesystem::path path_;
    std::mutex mutex_;
    bool closed_ = false;
};

// $XDG_RUNTIME_DIR/quilvex, created 0700 (a private folder under /tmp without the variable).
// Nullopt when it is not a private folder of this user and cannot be made one.
std::optional<std::filesystem::path> userRuntimeDir();
// The folder `name` in the temporary folder, made 0700 when missing; when it exists and is
// not a private folder of this user (made in advance by someone else, or a link), never that
// one but `name` in the user's caches folder instead (said once on standard error). Nullopt
// when that one is not private either.
std::optional<std::filesystem::path> privateTemporaryFolder(const std::string& name);
// The executable of a running process, resolved; nullopt when it cannot be read.
std::optional<std::filesystem::path> processExecutable(pid_t pid);
// Creates `dir` and its missing parents; the last component gets mode 0700.
bool makePrivateDirectory(const std::filesystem::path& dir);

}  // namespace quilvex

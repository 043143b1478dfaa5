#pragma once
// One client per user. The first process takes an exclusive lock on "app.lock" in the user's
// runtime folder ($XDG_RUNTIME_DIR/quilvex, 0700) and listens on "app.sock" (0600) beside it.
// A later process finds the lock taken, connects, asks the running one to show itself and
// ends. Each side checks that the other runs as the same user (SO_PEERCRED). The lock goes
// with the process, so a crashed client never blocks the next start; its stale socket file is
// replaced. The same folder and protocol serve a desktop front end.
//
// Messages: a 4-byte big-endian length, then the text (at most kMaxMessage bytes). Requests
// "reopen" (show the window) and "hidden" (a start from the login item: stay as you are);
// answer "ok".
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

class SingleInstance {
public:
    static constexpr std::size_t kMaxMessage = 256;

    enum class Outcome {
        primary,     // this process is the one client; serve() answers later starts
        handedOver,  // the running client was asked to show itself; this one should end
        failed,      // neither: the folder is unusable, or the running client never answered
    };
    struct Claim {
        Outcome outcome = Outcome::failed;
        std::unique_ptr<SingleInstance> instance;  // set for primary
        std::string error;                         // set for failed
        bool acknowledged = false;                 // handedOver: the running client answered
    };

    // "$XDG_RUNTIME_DIR/quilvex", or a private folder under /tmp named after the user when the
    // variable is unset or not absolute (one made in advance by someone else is passed over
    // for the user's own, see privateTemporaryFolder); empty when neither is private.
    static std::filesystem::path defaultFolder();

    static constexpr const char* kReopen = "reopen";
    static constexpr const char* kHidden = "hidden";

    // Becomes the one client, or hands `request` over to the running one within `timeout`.
    [[nodiscard]] static Claim claim(const std::filesystem::path& folder, const std::string& request = kReopen,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(900));

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // A connection whose request has not come within this time is closed unanswered; at most
    // this many wait at once (a newer one closes the oldest).
    static constexpr std::chrono::milliseconds kRequestDeadline{200};
    static constexpr std::size_t kMaxWaitingConnections = 16;

    // Readable when a later start knocks, a waiting request arrives or a deadline passes: the
    // main loop watches it and calls serve() or serveRequests(), which never block.
    int descriptor() const { return pollFd_; }
    // Answers every request that has arrived, without waiting for one that has not; runs
    // `onRequest` with each valid request from this user. Anything else, and any request from
    // another user, is closed unanswered.
    void serve(const std::function<void(const std::string& request)>& onRequest);

    // Like serve(), for requests of any text: `answer` runs with each request from this user
    // and its text goes back to the asker; nullopt closes the connection unanswered.
    void serveRequests(const std::function<std::optional<std::string>(const std::string& request)>& answer);

    // Sends `request` to the client running in `folder` (without trying to become it) and
    // returns its answer; nullopt when none runs, it is another user's, or it did not answer.
    [[nodiscard]] static std::optional<std::string> ask(const std::filesystem::path& folder, const std::string& request,
                                                        std::chrono::milliseconds timeout);

private:
    SingleInstance(int lockFd, int listenFd, std::filesystem::path socketPath)
        : lockFd_(lockFd), listenFd_(listenFd), socketPath_(std::move(socketPath)) {}
    void dropPending(std::size_t index);

    struct Waiting {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::string buffer;  // what has arrived of the request
    };
    int lockFd_;
    int listenFd_;
    int pollFd_ = -1;   // epoll: the listening socket, the waiting connections, the timer
    int timerFd_ = -1;  // the first waiting connection's deadline
    std::filesystem::path socketPath_;
    std::vector<Waiting> pending_;
};

}  // namespace quilvex

/*
 * Carries out the login helper's run. run reads the application and app-group identifiers from the
 * helper bundle and writes the current monotonic uptime as eight little-endian bytes into the
 * group container. It then derives the main application's executable from where the helper bundle
 * sits. openApplicationHidden searches /proc for an instance of that executable owned by the same
 * user and spawns one only when none is found, reporting through a completion callback on its own
 * thread. run blocks on a CompletionLatch until that callback fires, joins the thread, and returns
 * the ExitStatus of the first step that failed, or kOpened.
 */
#include "LoginHelper.h"

#include "platform/Files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace quilvex::loginhelper {
namespace fs = std::filesystem;

// The flag is set in its own scope so the lock is released before notify_all, and woken waiters
// can take the mutex at once.
void CompletionLatch::signal() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

void CompletionLatch::wait() {
    std::unique_lock lock(mutex_);
    // The predicate form rechecks done_ after every wakeup, so a spurious wakeup keeps waiting and
    // a signal given earlier returns at once.
    cv_.wait(lock, [this] { return done_; });
}

bool CompletionLatch::signalled() const {
    std::lock_guard lock(mutex_);
    return done_;
}

std::uint64_t uptimeNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to nanoseconds and the remainder is added: 3 s and 5 ns give 3000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string encodeTimestamp(std::uint64_t ns) {
    std::string out(8, '\0');
    // The least significant byte comes first: 0x0102 becomes 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((ns >> (8 * i)) & 0xFF);
    return out;
}

std::optional<fs::path> mainApplicationFor(const Bundle& helperBundle, const std::string& appId) {
    std::error_code ec;
    fs::path helperRoot = fs::absolute(helperBundle.root(), ec).lexically_normal();
    if (ec) return std::nullopt;
    // A root given with a trailing slash normalizes to an empty final name; dropping it makes the
    // four parent_path steps below count bundle directories.
    if (!helperRoot.has_filename()) helperRoot = helperRoot.parent_path();
    // LoginItemHelper.app → LoginItems → Library → Contents → quilvex.app
    fs::path mainRoot = helperRoot.parent_path().parent_path().parent_path().parent_path();
    Bundle main(mainRoot, "en");
    // The enclosing bundle must carry the expected identifier, so a helper that sits anywhere else
    // finds no application.
    if (main.bundleIdentifier() != appId) return std::nullopt;
    fs::path exe = main.executableDir() / kMainExecutableName;
    if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0) return std::nullopt;
    return exe;
}

bool isRunning(const fs::path& executable) {
    std::error_code ec;
    fs::path target = fs::canonical(executable, ec);
    if (ec) return false;
    const uid_t uid = ::getuid();
    fs::directory_iterator it("/proc", ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit entries of /proc are processes; every other entry is skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // The owner of the /proc entry gives the process's user, so other users' processes are
        // never matched.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::error_code linkEc;
        fs::path exe = fs::read_symlink(it->path() / "exe", linkEc);
        // The target was made canonical above so it compares as a resolved path with the link's
        // text; a process whose link cannot be read is passed over.
        if (!linkEc && exe == target) return true;
    }
    return false;
}

namespace {

std::optional<Error> spawnHidden(const fs::path& executable) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A session of its own: the application outlives the helper and its login session group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::string exe = executable.string();
    std::string hidden = kHiddenArgument;
    char* argv[] = {exe.data(), hidden.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting errno, so rc itself feeds strerror
    // below; the attributes and file actions are destroyed whether or not the spawn succeeded.
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error{"LoginItemHelper", rc, std::strerror(rc)};
    return std::nullopt;
}

}  // namespace

std::thread openApplicationHidden(const fs::path& executable,
                                  std::function<void(std::optional<Error>)> completion) {
    // The path is captured by value and the callback moved in, so the thread needs nothing from
    // the caller after return; completion runs exactly once on either branch.
    return std::thread([executable, completion = std::move(completion)] {
        if (isRunning(executable)) {
            completion(std::nullopt);
            return;
        }
        completion(spawnHidden(executable));
    });
}

int run(const Bundle& helperBundle, const Locations& locations) {
    auto appId = helperBundle.infoString(kAppIdKey);
    auto groupId = helperBundle.infoString(kAppGroupIdKey);
    if (!appId || !groupId) return kMissingInfoKey;

    auto container = locations.appGroupContainer(*groupId);
    if (!container) return kNoContainer;

    // The time stamp is written before the application is looked up, so it is recorded even when
    // the run ends with kNoApplication.
    if (!writeFileAtomically(*container / kTimestampFileName, encodeTimestamp(uptimeNanoseconds())))
        return kTimestampNotWritten;

    auto app = mainApplicationFor(helperBundle, *appId);
    if (!app) return kNoApplication;

    // The outcome of the open request is not told apart: only its arrival matters.
    CompletionLatch latch;
    std::thread opener = openApplicationHidden(*app, [&latch](std::optional<Error>) { latch.signal(); });
    // wait returns once the callback has run; join then ends the thread before the latch, which
    // lives on this stack, goes out of scope.
    latch.wait();
    opener.join();
    return kOpened;
}

}  // namespace quilvex::loginhelper

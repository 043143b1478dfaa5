#include "UpdaterTool.h"

#include "BundleFiles.h"
#include "UserLaunch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace quilvex::updater {
namespace fs = std::filesystem;

namespace {

bool endsWithApp(const std::string& p) { return p.size() >= 4 && p.compare(p.size() - 4, 4, ".app") == 0; }

bool ownedDirectory(const fs::path& p, uid_t uid, bool privateToOwner) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    return !privateToOwner || (st.st_mode & 022) == 0;
}

// The installed bundle is the caller's own, and the caller is that bundle's program.
std::optional<fs::path> checkInstalled(const Caller& caller, const std::string& currentPath,
                                       const std::optional<fs::path>& served) {
    std::error_code ec;
    fs::path installed = fs::canonical(currentPath, ec);
    if (ec) return std::nullopt;
    if (served) {
        fs::path s = fs::canonical(*served, ec);
        if (ec || s != installed) return std::nullopt;
    }
    if (!ownedDirectory(installed, caller.uid, false)) return std::nullopt;
    if (executableOf(caller.pid) != installed / "Contents" / "MacOS" / "quilvex") return std::nullopt;
    // The pid was read at connect time: it must still be the same user's process.
    if (ownerOf(caller.pid) != caller.uid) return std::nullopt;
    return installed;
}

// The new bundle lies in a private "quilvex-extract-…" folder of the caller's in a temporary
// folder, every folder on the way the caller's own, with no link anywhere on the path.
bool checkUnpacked(const Caller& caller, const fs::path& newApp, const std::map<std::string, std::string>& env) {
    std::error_code ec;
    if (!newApp.is_absolute() || fs::canonical(newApp, ec) != newApp.lexically_normal() || ec) return false;
    auto temps = temporaryFoldersOf(env);
    for (fs::path dir = newApp; dir.has_relative_path() && dir != dir.parent_path(); dir = dir.parent_path()) {
        bool isExtract = dir.filename().string().rfind("quilvex-extract-", 0) == 0;
        if (isExtract && std::find(temps.begin(), temps.end(), dir.parent_path()) != temps.end())
            return ownedDirectory(dir, caller.uid, true);
        if (!ownedDirectory(dir, caller.uid, false)) return false;
    }
    return false;
}

bool runnable(const fs::path& program) {
    struct stat st {};
    return ::lstat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// Puts the staged copy in place and starts it; the old bundle stays on any failure.
FileResult installAndLaunch(const fs::path& staged, const fs::path& installed, const Caller& caller,
                            const std::map<std::string, std::string>& env) {
    auto swapped = swapIntoPlace(staged, installed);
    if (!swapped.ok) {
        std::error_code ec;
        fs::remove_all(staged, ec);
        return swapped;
    }
    if (!launchAsUser((installed / "Contents" / "MacOS" / "quilvex").string(), caller.uid, caller.gid, env))
        return {false, "the new version could not be started"};
    return {true, {}};
}

}  // namespace

Reply UpdaterTool::performUpdate(const Caller& caller, const std::string& currentPath, const std::string& newAppPath) {
    if (!endsWithApp(currentPath) || !endsWithApp(newAppPath)) return {false, std::string("paths are not .app")};
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(newAppPath, ec))) return {false, std::string("new app path missing")};
    auto installed = checkInstalled(caller, currentPath, settings_.servedBundle);
    if (!installed) return {false, std::string("caller is not the installed application")};
    // Read now: the caller may be gone by the time the new version starts.
    auto callerEnv = environmentOf(caller.pid);
    if (!checkUnpacked(caller, fs::path(newAppPath), callerEnv))
        return {false, std::string("new app is not where the caller unpacked it")};
    // A private copy the caller can no longer change; checked before anything is replaced.
    fs::path staged = stagingPathFor(*installed, "new");
    fs::remove_all(staged, ec);
    auto copied = copyBundleTree(newAppPath, staged, caller.uid, caller.gid);
    if (!copied.ok) return {false, "new app rejected: " + copied.error};
    if (!runnable(staged / "Contents" / "MacOS" / "quilvex")) {
        fs::remove_all(staged, ec);
        return {false, std::string("new app rejected: no program")};
    }
    auto env = sessionEnvironment(callerEnv);
    auto running = runningCopies(*installed, caller.uid);
    if (running.empty()) {
        auto done = installAndLaunch(staged, *installed, caller, env);
        if (!done.ok) return {false, "update failed: " + done.error};
        return {true, std::nullopt};
    }
    // The running copy is told to quit after it has its answer.
    std::thread([staged, installed = *installed, caller, env, running, s = settings_] {
        for (pid_t pid : running) ::kill(pid, SIGTERM);
        auto waited = std::chrono::milliseconds(0);
        while (waited < s.quitWait && !runningCopies(installed, caller.uid).empty()) {
            std::this_thread::sleep_for(s.quitPoll);
            waited += s.quitPoll;
        }
        for (pid_t pid : runningCopies(installed, caller.uid)) ::kill(pid, SIGKILL);
        (void)installAndLaunch(staged, installed, caller, env);
    }).detach();
    return {true, std::nullopt};
}

void UpdaterTool::serve(int fd) {
    using namespace std::chrono_literals;
    auto caller = peerOf(fd);
    auto bytes = receiveMessage(fd, 10s);
    auto fields = bytes ? decodeFields(*bytes) : std::nullopt;
    Reply reply{false, std::string("malformed request")};
    if (!caller) {
        reply = {false, std::string("caller unknown")};
    } else if (fields && fields->size() == 1 && (*fields)[0] == kPing) {
        reply = ping();
    } else if (fields && fields->size() == 3 && (*fields)[0] == kPerformUpdate) {
        reply = performUpdate(*caller, (*fields)[1], (*fields)[2]);
    }
    (void)sendMessage(fd, encodeReply(reply), 10s);
}

}  // namespace quilvex::updater

#include "UpdaterTool.h"

#include "NoFollow.h"
#include "UserLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

namespace quilvex::updater {
namespace fs = std::filesystem;
using privileged::UniqueFd;

namespace {

std::atomic<int> swapping{0};
std::atomic<bool> terminationPending{false};

// Holds SIGTERM off while bundles are swapped: a swap is never cut between its renames.
struct SwapGuard {
    SwapGuard() { swapping.fetch_add(1); }
    ~SwapGuard() {
        if (swapping.fetch_sub(1) == 1 && terminationPending.load()) ::_exit(0);
    }
    SwapGuard(const SwapGuard&) = delete;
    SwapGuard& operator=(const SwapGuard&) = delete;
};

bool endsWithApp(const std::string& p) { return p.size() >= 4 && p.compare(p.size() - 4, 4, ".app") == 0; }

const fs::path kProgram = fs::path("Contents") / "MacOS" / "quilvex";

// The folder that holds the served bundle, opened once; every later step is relative to it.
struct InstallPlace {
    UniqueFd dir;
    std::string name;
    struct stat dirStat {};
    struct stat bundleStat {};
};

std::optional<InstallPlace> openInstallPlace(const fs::path& bundle) {
    InstallPlace place;
    place.name = bundle.filename().string();
    if (!bundle.is_absolute() || !privileged::isPlainName(place.name)) return std::nullopt;
    place.dir = privileged::openFolderNoLinks(bundle.parent_path());
    if (!place.dir || ::fstat(place.dir.get(), &place.dirStat) != 0) return std::nullopt;
    auto st = privileged::entryStat(place.dir.get(), place.name);
    if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
    place.bundleStat = *st;
    return place;
}

std::optional<privileged::FileIdentity> identityBeneath(int dir, const fs::path& relative) {
    UniqueFd fd = privileged::openBeneath(dir, relative, O_PATH);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return privileged::FileIdentity{st.st_dev, st.st_ino};
}

// The bundle's programs (Contents/MacOS), which mark a running copy.
std::vector<privileged::FileIdentity> bundlePrograms(const InstallPlace& place) {
    std::vector<privileged::FileIdentity> ids;
    UniqueFd macos = privileged::openBeneath(place.dir.get(), fs::path(place.name) / "Contents" / "MacOS",
                                             O_RDONLY | O_DIRECTORY);
    if (!macos) return ids;
    int listFd = ::dup(macos.get());
    std::unique_ptr<DIR, int (*)(DIR*)> list(listFd >= 0 ? ::fdopendir(listFd) : nullptr, ::closedir);
    if (!list) {
        if (listFd >= 0) ::close(listFd);
        return ids;
    }
    while (dirent* e = ::readdir(list.get())) {
        auto st = privileged::entryStat(macos.get(), e->d_name);
        if (st && S_ISREG(st->st_mode)) ids.push_back({st->st_dev, st->st_ino});
    }
    return ids;
}

struct Unpacked {
    UniqueFd app;
    std::string refusal;  // set when refused
};

// The new bundle lies below a "quilvex-extract-…" folder of the caller's that sits in a
// private (0700) folder of the caller's, with no link anywhere on the path.
Unpacked openUnpacked(uid_t uid, const fs::path& newApp) {
    const std::string missing = "new app path missing", elsewhere = "new app is not where the caller unpacked it";
    auto fail = [](int err, const std::string& missingText, const std::string& otherText) {
        return Unpacked{UniqueFd(), err == ENOENT ? missingText : otherText};
    };
    if (!newApp.is_absolute() || newApp.lexically_normal() != newApp) return {UniqueFd(), elsewhere};
    fs::path privateDir, below;
    bool found = false;
    for (const auto& part : newApp) {
        if (!found && part.string().rfind("quilvex-extract-", 0) == 0) found = true;
        (found ? below : privateDir) /= part;
    }
    if (!found) return {UniqueFd(), elsewhere};
    UniqueFd dir = privileged::openFolderNoLinks(privateDir);
    if (!dir) return fail(errno, missing, elsewhere);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != uid || (st.st_mode & 077) != 0) return {UniqueFd(), elsewhere};
    auto extract = privileged::entryStat(dir.get(), below.begin()->string());
    if (!extract) return {UniqueFd(), missing};
    if (!S_ISDIR(extract->st_mode) || extract->st_uid != uid || (extract->st_mode & 022) != 0)
        return {UniqueFd(), elsewhere};
    UniqueFd app = privileged::openBeneath(dir.get(), below, O_RDONLY | O_DIRECTORY);
    if (!app) return fail(errno, missing, elsewhere);
    if (::fstat(app.get(), &st) != 0 || st.st_uid != uid) return {UniqueFd(), elsewhere};
    return {std::move(app), {}};
}

// One accepted update: what the checks established, kept for the steps after the reply.
struct Update {
    InstallPlace place;
    UniqueFd newApp;
    privileged::Credentials caller;
    bool asCaller = false;  // the install folder is the caller's: file work runs with its rights
    std::string staged, aside;
    std::map<std::string, std::string> environment;

    FileResult fileWork(const std::function<FileResult()>& work) const {
        return asCaller ? privileged::runAsCaller(caller, work) : work();
    }
};

FileResult stage(const Update& u, const CopyLimits& limits) {
    return u.fileWork([&]() -> FileResult {
        auto copied = copyBundleTree(u.newApp.get(), u.place.dir.get(), u.staged, u.caller.uid, u.caller.gid, limits);
        if (!copied.ok) return copied;
        UniqueFd program = privileged::openBeneath(u.place.dir.get(), fs::path(u.staged) / kProgram, O_PATH);
        struct stat st {};
        if (!program || ::fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
            removeTree(u.place.dir.get(), u.staged);
            return {false, "no program"};
        }
        return {true, {}};
    });
}

// Puts the staged copy in place and starts it; the old bundle stays on any failure.
FileResult installAndLaunch(const Update& u, const fs::path& installed) {
    FileResult swapped;
    {
        SwapGuard guard;
        swapped = u.fileWork([&] {
            auto r = swapIntoPlace(u.place.dir.get(), u.staged, u.place.name, u.aside);
            if (!r.ok) removeTree(u.place.dir.get(), u.staged);
            return r;
        });
    }
    if (!swapped.ok) return swapped;
    if (!launchInSession((installed / kProgram).string(), u.caller, u.environment))
        return {false, "the new version could not be started"};
    return {true, {}};
}

}  // namespace

void installTerminationHandler() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        if (swapping.load() > 0) terminationPending.store(true);
        else ::_exit(0);
    };
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
}

std::optional<uid_t> UpdaterTool::bundleOwner() const {
    auto place = openInstallPlace(settings_.servedBundle);
    if (!place) return std::nullopt;
    return place->bundleStat.st_uid;
}

FileResult UpdaterTool::recoverLeftovers() const {
    const fs::path& bundle = settings_.servedBundle;
    UniqueFd dir = privileged::openFolderNoLinks(bundle.parent_path());
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0) return {false, "cannot open the install folder"};
    auto work = [&] { return updater::recoverLeftovers(dir.get(), bundle.filename().string()); };
    if (st.st_uid == 0) return work();
    // The folder's owner's leftovers, cleared with the owner's rights.
    privileged::Credentials owner{st.st_uid, st.st_gid, {}};
    return privileged::runAsCaller(owner, work);
}

Reply UpdaterTool::performUpdate(const privileged::Peer& peer, const std::string& currentPath,
                                 const std::string& newAppPath) {
    if (!endsWithApp(currentPath) || !endsWithApp(newAppPath)) return {false, std::string("paths are not .app")};
    if (privileged::hasControlCharacter(currentPath) || privileged::hasControlCharacter(newAppPath))
        return {false, std::string("paths hold control characters")};
    // Who asks comes first: no path of the request is looked at for anyone else.
    const Reply notInstalled{false, std::string("caller is not the installed application")};
    if (fs::path(currentPath) != settings_.servedBundle) return notInstalled;
    auto place = openInstallPlace(settings_.servedBundle);
    if (!place || place->bundleStat.st_uid != peer.uid) return notInstalled;
    auto program = identityBeneath(place->dir.get(), fs::path(place->name) / kProgram);
    if (!program || peer.process.executable() != program || peer.process.uid() != peer.uid) return notInstalled;

    auto unpacked = openUnpacked(peer.uid, newAppPath);
    if (!unpacked.app) return {false, unpacked.refusal};
    auto groups = peer.process.groups();
    if (!groups) return notInstalled;

    auto u = std::make_shared<Update>();
    u->asCaller = place->dirStat.st_uid == peer.uid;
    if (!u->asCaller && (place->dirStat.st_uid != 0 || (place->dirStat.st_mode & 022) != 0))
        return {false, std::string("the install folder is shared with other users")};
    u->place = std::move(*place);
    u->newApp = std::move(unpacked.app);
    u->caller = {peer.uid, peer.gid, *groups};
    // Read now: the caller may be gone by the time the new version starts.
    u->environment = sessionEnvironment(environmentOf(peer.process.pid));

    bool idle = false;
    if (!updating_.compare_exchange_strong(idle, true)) return {false, std::string("busy")};
    struct Release {
        std::atomic<bool>* flag;
        ~Release() {
            if (flag) flag->store(false);
        }
    } release{&updating_};

    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(serial_.fetch_add(1));
    u->staged = stagingName(u->place.name, "new", unique);
    u->aside = stagingName(u->place.name, "old", unique);
    if (settings_.afterChecks) settings_.afterChecks();
    // A copy beside the installed bundle, checked before anything is replaced. It is the
    // caller's and the caller could still change it; nothing root does with it afterwards
    // depends on its content (it is swapped by name and only ever started as the caller).
    auto staged = stage(*u, settings_.copyLimits);
    if (!staged.ok) return {false, "new app rejected: " + staged.error};

    const fs::path installed = settings_.servedBundle;
    auto running = privileged::processesRunning(bundlePrograms(u->place), peer.uid);
    if (running.empty()) {
        auto done = installAndLaunch(*u, installed);
        if (!done.ok) return {false, "update failed: " + done.error};
        return {true, std::nullopt};
    }
    // The running copy is told to quit after it has its answer; the update stays "busy" until
    // the background part is done.
    auto running_ = std::make_shared<std::vector<privileged::ProcessHandle>>(std::move(running));
    // The tool lives as long as the process, so the thread may use it.
    std::thread background([this, u, running_, installed, s = settings_] {
        for (const auto& p : *running_) p.signal(SIGTERM);
        auto anyAlive = [&] {
            for (const auto& p : *running_)
                if (p.alive()) return true;
            return false;
        };
        for (auto waited = std::chrono::milliseconds(0); waited < s.quitWait && anyAlive(); waited += s.quitPoll)
            std::this_thread::sleep_for(s.quitPoll);
        for (const auto& p : privileged::processesRunning(bundlePrograms(u->place), u->caller.uid)) p.signal(SIGKILL);
        for (const auto& p : *running_) p.signal(SIGKILL);
        (void)installAndLaunch(*u, installed);
        updating_.store(false);
    });
    background.detach();
    release.flag = nullptr;
    return {true, std::nullopt};
}

void UpdaterTool::serve(int fd, const privileged::Peer& caller, std::chrono::milliseconds deadline) {
    auto request = wire::receiveFields(fd, kMaxMessageBytes, deadline);
    auto fields = request ? std::optional(std::move(request->fields)) : std::nullopt;
    Reply reply{false, std::string("malformed request")};
    if (fields && fields->size() == 1 && (*fields)[0] == kPing) {
        reply = ping();
    } else if (fields && fields->size() == 3 && (*fields)[0] == kPerformUpdate) {
        reply = performUpdate(caller, (*fields)[1], (*fields)[2]);
    }
    (void)wire::sendFrame(fd, encodeReply(reply), {}, deadline);
}

}  // namespace quilvex::updater

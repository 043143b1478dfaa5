/*
 * Runs the self-update on one worker thread. checkForUpdates starts runUpdate, which waits for the
 * helper unless this is a system install. It then reads and checks latest.info and compares
 * versions. Finally it downloads, digest-checks and unpacks the archive and passes the bundle to
 * the hand-off. cancelled_ is the shared stop signal read by every step, by pauses and by
 * transfers. stop sets it and joins the task. state_ lets other threads follow progress, and a
 * process-wide instance is kept behind sharedMutex.
 */
#include "update/Updater.h"

#include "platform/Platform.h"
#include "platform/Random.h"
#include "update/SystemInstall.h"
#include "update/UpdateVerification.h"
#include "web/cache/SafeZip.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quilvex {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* updateStateName(UpdateState s) {
    switch (s) {
        case UpdateState::idle: return "idle";
        case UpdateState::checking: return "checking";
        case UpdateState::downloading: return "downloading";
        case UpdateState::extracting: return "extracting";
        case UpdateState::updating: return "updating";
        case UpdateState::finished: return "finished";
    }
    // Reached only for a value outside the enumerators.
    return "idle";
}

// Sleeps at most 20 ms at a time, so a cancellation ends the pause within about 20 ms. A 500 ms
// pause takes about 25 sleeps.
void SleepingPauses::pause(Clock::Monotonic::duration d, const std::atomic<bool>& cancelled) {
    auto end = Clock::Monotonic::now() + d;
    while (!cancelled.load() && Clock::Monotonic::now() < end)
        std::this_thread::sleep_for(std::min<Clock::Monotonic::duration>(20ms, end - Clock::Monotonic::now()));
}

UpdaterSettings UpdaterSettings::fromPlatform(const Platform& platform) {
    auto s = fromDeployment(platform.deployment, *platform.bundle);
    // Replaces the update folder chosen by fromDeployment with the platform's cache location.
    s.updateDir = platform.locations.appCachesDir() / "update";
    return s;
}

UpdaterSettings UpdaterSettings::fromDeployment(const Deployment& deployment, const Bundle& bundle) {
    UpdaterSettings s;
    s.distBaseURL = deployment.distributionURL;
    if (s.distBaseURL.empty() || s.distBaseURL.back() != '/') s.distBaseURL += '/';
    s.transfer.allowHttp = deployment.distributionAllowHttp;
    s.transfer.caFiles = deployment.originCAFiles;
    s.publicKey = deployment.updatePublicKey;
    s.allowUnsigned = deployment.allowUnsignedUpdates;
    s.updateDir = Locations::fromEnvironment().appCachesDir() / "update";
    // With no version recorded, "0.0.0" makes any offered version with a non-zero piece newer.
    s.currentVersion = bundle.infoString("CFBundleShortVersionString").value_or("0.0.0");
    s.systemInstall = isSystemInstall(bundle.root());
    return s;
}

namespace {
std::mutex sharedMutex;

// Creates `dir` (and missing parents) 0700 and checks it is a folder of this user's that no
// one else may enter: nothing another user planted can be in it. The reason when not.
std::optional<std::string> privateFolderProblem(const fs::path& dir) {
    // Creates each prefix in turn. EEXIST is tolerated even for a non-folder, which the lstat
    // below then refuses.
    fs::path at;
    for (const auto& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return "cannot create " + at.string();
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != ::geteuid()) return "belongs to another user";
    // Any group or other permission bit makes the folder unacceptable, not only write bits.
    if ((st.st_mode & 077) != 0) return "is open to other users";
    return std::nullopt;
}

std::shared_ptr<Updater> sharedUpdater;
}  // namespace

std::shared_ptr<Updater> Updater::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedUpdater;
}

void Updater::setShared(std::shared_ptr<Updater> updater) {
    std::lock_guard lock(sharedMutex);
    sharedUpdater = std::move(updater);
}

Updater::Updater(UpdaterSettings settings, Shared<bool>& helperReady, std::shared_ptr<Clock> clock,
                 std::shared_ptr<UpdatePauses> pauses, std::shared_ptr<RandomSource> random, Log log)
    : settings_(std::move(settings)), helperReady_(helperReady), clock_(std::move(clock)), pauses_(std::move(pauses)),
      random_(std::move(random)), log_(std::move(log)), client_(settings_.transfer, settings_.updateDir) {}

Updater::~Updater() { stop(); }

// cancelled_ is never cleared, so checkForUpdates refuses to start a task after this.
void Updater::stop() {
    cancelled_.store(true);
    waitUntilFinished();
}

void Updater::stopShared() {
    if (auto updater = shared()) updater->stop();
}

void Updater::setHandOff(std::shared_ptr<InstallHandOff> handOff) { handOff_.store(std::move(handOff)); }
void Updater::setProgressHandler(DownloadProgress progress) { progress_.store(std::move(progress)); }
void Updater::setSystemUpdateNotice(SystemUpdateNotice notice) { systemNotice_.store(std::move(notice)); }

void Updater::log(const std::string& line) const {
    if (log_) log_(line);
}

void Updater::checkForUpdates() {
    std::lock_guard lock(taskMutex_);
    // Ignored while a task runs or after stop.
    if (taskRunning_ || cancelled_.load()) return;
    // The previous task has ended; its thread only needs joining.
    if (task_.joinable()) task_.join();
    taskRunning_ = true;
    // The destructor joins this thread before the updater goes away.
    task_ = std::thread([this] {
        runUpdate();
        std::lock_guard done(taskMutex_);
        taskRunning_ = false;
    });
}

bool Updater::running() const {
    std::lock_guard lock(taskMutex_);
    return taskRunning_;
}

// The thread is moved out under the lock and joined outside it. Joining while holding taskMutex_
// would deadlock against the task's final lock.
void Updater::waitUntilFinished() {
    std::thread t;
    {
        std::lock_guard lock(taskMutex_);
        if (!task_.joinable()) return;
        t = std::move(task_);
    }
    t.join();
}

// With the defaults it polls every 250 ms for up to 300 s, about 1200 polls, timed by clock_.
bool Updater::waitForHelper() {
    auto start = clock_->now();
    while (!helperReady_.load()) {
        if (cancelled_.load()) return false;
        if (clock_->now() - start >= settings_.helperWait) {
            log("Update: the update helper is not ready");
            return false;
        }
        pauses_->pause(settings_.helperPoll, cancelled_);
    }
    // A cancellation during the last pause still reports failure even when the helper became
    // ready.
    return !cancelled_.load();
}

void Updater::runUpdate() {
    setState(UpdateState::checking);
    // A system install needs no helper: it is never replaced from here.
    if (!settings_.systemInstall && !waitForHelper()) return setState(UpdateState::finished);
    auto info = fetchLatestInfo();
    // An unreadable, refused or not-newer description ends the task quietly.
    if (!info || !isNewer(info->version, settings_.currentVersion)) return setState(UpdateState::finished);
    if (settings_.systemInstall) {
        log("Update: version " + info->version + " is available; the package manager installs it");
        if (auto notice = systemNotice_.load()) notice(info->version);
        return setState(UpdateState::finished);
    }
    auto app = fetchRelease(*info);
    if (!app) return setState(UpdateState::finished);
    setState(UpdateState::updating);
    // Without a hand-off the unpacked bundle is left in place. Only the archive is removed below,
    // whatever the hand-off did.
    if (auto handOff = handOff_.load()) handOff->promptAndInstall(*app, cancelled_);
    std::error_code ec;
    fs::remove(settings_.updateDir / info->fileName, ec);
    setState(UpdateState::finished);
}

bool Updater::preparedUpdateDir() const {
    auto problem = privateFolderProblem(settings_.updateDir);
    if (problem) log("Update: the update folder " + *problem);
    return !problem;
}

std::optional<LatestInfo> Updater::fetchLatestInfo() {
    const std::string url = settings_.distBaseURL + "latest.info";
    // A configured key makes signatures mandatory. Without one, only allowUnsigned lets unsigned
    // lines through.
    const bool signedOnly = !settings_.publicKey.empty();
    if (!signedOnly && !settings_.allowUnsigned) {
        log("Update: no release key configured, unsigned releases are never installed");
        return std::nullopt;
    }
    if (!client_.allowedURL(url)) {
        log("Update: the distribution URL must use https");
        return std::nullopt;
    }
    // The description is capped at 4096 bytes.
    auto text = client_.fetchText(url, 4096, &cancelled_);
    if (!text) {
        if (!cancelled_.load()) log("Update: latest.info unreadable");
        return std::nullopt;
    }
    if (signedOnly) {
        auto signature = client_.fetchText(url + ".sig", 4096, &cancelled_);
        // The signature covers the exact bytes fetched, before the parser trims anything.
        if (!signature || !verifyEd25519(*text, *signature, settings_.publicKey)) {
            log(signature ? "Update: latest.info signature invalid, update refused"
                          : "Update: latest.info signature missing, update refused");
            return std::nullopt;
        }
    }
    auto info = parseLatestInfo(*text);
    if (!info) {
        log("Update: latest.info malformed");
        return std::nullopt;
    }
    // Comparing with ">=" means that a line with expires=1000 read at second 1000 is already
    // refused.
    if (signedOnly) {
        // An old signed line replayed after its time is not believed.
        if (!info->size || !info->expires) {
            log("Update: signed latest.info lacks its size or expiry, update refused");
            return std::nullopt;
        }
        auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count();
        if (now >= *info->expires) {
            log("Update: latest.info expired, update refused");
            return std::nullopt;
        }
    }
    return info;
}

std::optional<fs::path> Updater::fetchRelease(const LatestInfo& info) {
    setState(UpdateState::downloading);
    auto zip = downloadZip(info);
    if (!zip) return std::nullopt;
    std::error_code ec;
    if (!verifySHA256(*zip, info.sha256)) {
        log("Update: archive digest mismatch");
        fs::remove(*zip, ec);
        return std::nullopt;
    }
    setState(UpdateState::extracting);
    auto app = extractApp(*zip);
    if (!app) fs::remove(*zip, ec);
    return app;
}

std::optional<fs::path> Updater::downloadZip(const LatestInfo& info) {
    if (!preparedUpdateDir()) return std::nullopt;
    const std::string url = settings_.distBaseURL + info.fileName;
    const fs::path destination = settings_.updateDir / info.fileName;
    // A signed line's size becomes the download cap. Otherwise maxArchiveBytes, 512 MiB by
    // default, applies.
    const std::uint64_t maxBytes = info.size.value_or(settings_.maxArchiveBytes);
    auto progress = progress_.load();
    AttemptResult last;
    // Up to three attempts, with pauses of 500 ms and then 1000 ms between them. A cancelled
    // attempt is not retried, and only the last error is logged.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (cancelled_.load()) return std::nullopt;
        last = client_.downloadAttempt(url, destination, progress, cancelled_, maxBytes);
        if (last.outcome == AttemptOutcome::done) return destination;
        if (last.outcome == AttemptOutcome::cancelled) return std::nullopt;
        if (attempt < 3) pauses_->pause(attempt * 500ms, cancelled_);
    }
    log("Update: download failed: " + last.error);
    return std::nullopt;
}

std::optional<fs::path> Updater::extractApp(const fs::path& zip) {
    if (!preparedUpdateDir()) return std::nullopt;
    // A fresh random name for each extraction. mkdir without parents fails if the name already
    // exists, so an existing folder is never reused.
    fs::path dir = settings_.updateDir / ("quilvex-extract-" + random_->uuidString());
    // Private to the user: the helper accepts a new bundle only from such a folder.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        log(std::string("Update: cannot create the extraction folder: ") + std::strerror(errno));
        return std::nullopt;
    }
    std::error_code ec;
    auto fail = [&](const std::string& why) -> std::optional<fs::path> {
        log("Update: " + why);
        fs::remove_all(dir, ec);
        return std::nullopt;
    };
    if (cancelled_.load()) return fail("cancelled");
    auto result = extractZipSafely(zip, dir, true, settings_.maxExtractedBytes);
    if (!result.ok) return fail("archive unreadable: " + result.error);
    // An archive with entries that would leave the folder or link elsewhere is hostile.
    if (!result.skipped.empty()) return fail("archive refused: unsafe entry " + result.skipped.front());
    if (cancelled_.load()) return fail("cancelled");
    // Skips dot-named entries and does not descend into dot-named folders. An iteration error ends
    // the loop and leads to the failure below.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.empty() && name.front() == '.') {
            it.disable_recursion_pending();
            continue;
        }
        // Returns the first folder named quilvex.app. It sits inside the extraction folder, which
        // is kept for the hand-off.
        if (name == "quilvex.app" && it->is_directory(ec)) return it->path();
    }
    return fail("no quilvex.app in the archive");
}

}  // namespace quilvex

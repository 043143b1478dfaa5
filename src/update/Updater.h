#pragma once
// Keeps the installed application current: waits for the privileged helper, reads
// "latest.info" from the distribution server with its signature (refused without a release
// key unless the deployment allows unsigned updates, and once its expiry has passed),
// compares versions, downloads the archive with resume and three attempts,
// verifies its SHA-256, unpacks it safely, finds the new bundle and hands over to the install
// step. One update task at a time; it runs on a thread of its own.
#include "platform/Clock.h"
#include "platform/Shared.h"
#include "update/DistributionClient.h"
#include "update/LatestInfo.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quilvex {

struct Platform;
struct Deployment;
class Bundle;
class RandomSource;

enum class UpdateState { idle, checking, downloading, extracting, updating, finished };
const char* updateStateName(UpdateState state);

// The update task's pauses. Returns early once `cancelled` is set.
class UpdatePauses {
public:
    virtual ~UpdatePauses() = default;
    virtual void pause(Clock::Monotonic::duration d, const std::atomic<bool>& cancelled) = 0;
};

// Real time, woken every few milliseconds to notice a cancellation.
class SleepingPauses final : public UpdatePauses {
public:
    void pause(Clock::Monotonic::duration d, const std::atomic<bool>& cancelled) override;
};

// The step after a verified bundle is unpacked: ask the user and hand over to the helper.
// Runs on the update task and returns when that step is done (or cancelled).
class InstallHandOff {
public:
    virtual ~InstallHandOff() = default;
    virtual void promptAndInstall(const std::filesystem::path& appURL, const std::atomic<bool>& cancelled) = 0;
};

struct UpdaterSettings {
    std::string distBaseURL;  // ends with "/"
    DistributionSettings transfer;
    std::string publicKey;       // Base64 Ed25519 release key; empty: nothing is installed...
    bool allowUnsigned = false;  // ...unless the deployment opted out of signatures (tests)
    // The user's private (0700) update folder: archive, partial download, resume record and
    // extraction folders. Made on first use; refused when it is not the user's alone.
    std::filesystem::path updateDir;
    // Caps: the archive when the line names no size, and everything one archive unpacks to.
    std::uint64_t maxArchiveBytes = 512ull << 20;
    std::uint64_t maxExtractedBytes = 1ull << 30;
    std::string currentVersion;  // the running bundle's CFBundleShortVersionString, or "0.0.0"
    std::chrono::milliseconds helperPoll{250};
    std::chrono::seconds helperWait{300};
    // Installed root-owned by the package manager (isSystemInstall): a newer version is only
    // announced, never downloaded or installed here.
    bool systemInstall = false;
    static UpdaterSettings fromPlatform(const Platform& platform);
    static UpdaterSettings fromDeployment(const Deployment& deployment, const Bundle& bundle);
};

class Updater {
public:
    using Log = std::function<void(const std::string& line)>;

    Updater(UpdaterSettings settings, Shared<bool>& helperReady, std::shared_ptr<Clock> clock,
            std::shared_ptr<UpdatePauses> pauses, std::shared_ptr<RandomSource> random, Log log);
    // Cancels a running update and waits for its task.
    ~Updater();
    // The same, for good: no update task starts afterwards. Any thread but the task's own.
    void stop();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The process's shared updater (set by the application at start-up); nullptr before.
    static std::shared_ptr<Updater> shared();
    static void setShared(std::shared_ptr<Updater> updater);
    // Stops the shared updater's task, if any, and waits for it: at exit, before the TLS
    // library's own exit handlers free what a transfer still uses.
    static void stopShared();

    void setHandOff(std::shared_ptr<InstallHandOff> handOff);
    // Told, on the update task, the newer version a system install's package manager will bring.
    using SystemUpdateNotice = std::function<void(const std::string& version)>;
    void setSystemUpdateNotice(SystemUpdateNotice notice);
    // Download progress for the front end; called on the update task.
    void setProgressHandler(DownloadProgress progress);

    // Starts an update task unless one is running (then the call is ignored). Any thread.
    void checkForUpdates();
    UpdateState state() const { return state_.load(); }
    // True while an update task runs.
    bool running() const;
    // Waits until the running task (if any) has ended; for tools and tests.
    void waitUntilFinished();

    // The steps, usable one by one (quilvexctl drives them on its own thread):
    // "latest.info" read, signature- and expiry-checked, and parsed; nullopt (logged) else.
    std::optional<LatestInfo> fetchLatestInfo();
    // Download with up to three attempts, the digest check, and the unpacking: the new bundle,
    // or nullopt with the archive and extraction folder removed. Sets the states on the way.
    std::optional<std::filesystem::path> fetchRelease(const LatestInfo& info);
    std::optional<std::filesystem::path> downloadZip(const LatestInfo& info);
    std::optional<std::filesystem::path> extractApp(const std::filesystem::path& zip);

    const UpdaterSettings& settings() const { return settings_; }

private:
    void runUpdate();
    bool waitForHelper();
    // Makes sure the update folder exists and is the user's alone; false (logged) otherwise.
    bool preparedUpdateDir() const;
    void setState(UpdateState s) { state_.store(s); }
    void log(const std::string& line) const;

    UpdaterSettings settings_;
    Shared<bool>& helperReady_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<UpdatePauses> pauses_;
    std::shared_ptr<RandomSource> random_;
    Log log_;
    DistributionClient client_;
    Shared<UpdateState> state_{UpdateState::idle};
    Shared<std::shared_ptr<InstallHandOff>> handOff_;
    Shared<DownloadProgress> progress_;
    Shared<SystemUpdateNotice> systemNotice_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex taskMutex_;
    std::thread task_;
    bool taskRunning_ = false;
};

}  // namespace quilvex

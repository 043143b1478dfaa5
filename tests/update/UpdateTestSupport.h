#pragma once
// Fakes of the update task's ports: pauses that move a manual clock, a hand-off that records
// the bundle it was given, and an Ed25519 key pair for signing "latest.info".
#include "fakes/ManualClock.h"
#include "update/Updater.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quilvex::testing {

class ManualPauses final : public UpdatePauses {
public:
    explicit ManualPauses(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
    void pause(Clock::Monotonic::duration d, const std::atomic<bool>&) override {
        std::lock_guard lock(mutex_);
        taken_.push_back(d);
        clock_->advance(d);
    }
    std::vector<Clock::Monotonic::duration> taken() const {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<Clock::Monotonic::duration> taken_;
};

// Records the bundle; with `hold`, waits inside the hand-off until release().
class RecordingHandOff final : public InstallHandOff {
public:
    explicit RecordingHandOff(bool hold = false) : hold_(hold) {}
    void promptAndInstall(const std::filesystem::path& app, const std::atomic<bool>&) override {
        std::unique_lock lock(mutex_);
        apps_.push_back(app);
        entered_.notify_all();
        released_.wait(lock, [&] { return !hold_; });
    }
    void waitEntered() {
        std::unique_lock lock(mutex_);
        entered_.wait(lock, [&] { return !apps_.empty(); });
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        released_.notify_all();
    }
    std::vector<std::filesystem::path> apps() const {
        std::lock_guard lock(mutex_);
        return apps_;
    }

private:
    bool hold_;
    mutable std::mutex mutex_;
    std::condition_variable entered_, released_;
    std::vector<std::filesystem::path> apps_;
};

struct Ed25519Pair {
    std::string publicKeyBase64;
    std::string privateKeyDer;
    static Ed25519Pair generate();
    // Base64 of the signature over `message`.
    std::string sign(const std::string& message) const;
};

}  // namespace quilvex::testing

namespace quilvex::testing {
std::string sha256HexForTest(const std::string& bytes);
}

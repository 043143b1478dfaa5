#pragma once
// The login item helper's run: read the two keys of its own Info.plist, stamp the uptime into
// the app-group container, start the main application hidden and wait for that start to
// complete.
#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/Locations.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quilvex::loginhelper {

// The helper's exit statuses.
enum ExitStatus : int {
    kOpened = 0,               // the open request was issued and its completion arrived
    kMissingInfoKey = 1,       // one of the two Info.plist keys is missing
    kNoContainer = 2,          // the app-group container could not be located
    kTimestampNotWritten = 3,  // the time-stamp file could not be written
    kNoApplication = 4,        // no application with the configured bundle identifier
};

inline constexpr const char* kAppIdKey = "com.quilvex.macos.app_id";
inline constexpr const char* kAppGroupIdKey = "com.quilvex.macos.app_group_id";
inline constexpr const char* kTimestampFileName = "login-helper-timestamp.bin";
inline constexpr const char* kMainExecutableName = "quilvex";
inline constexpr const char* kHiddenArgument = "--hidden";

// A one-shot signal between the thread that completes a request and the thread that waits for
// it. The flag is set under the lock, so a completion that comes before wait() is not missed.
class CompletionLatch {
public:
    void signal();
    void wait();
    bool signalled() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

// Nanoseconds of the uptime clock that stops while the machine sleeps (CLOCK_MONOTONIC).
std::uint64_t uptimeNanoseconds();
// The 8 little-endian bytes of the time-stamp file.
std::string encodeTimestamp(std::uint64_t nanoseconds);

// The main application's executable for `appId`: the bundle that encloses the helper's
// (…/quilvex.app/Contents/Library/LoginItems/LoginItemHelper.app), when its identifier is
// `appId` and Contents/MacOS/quilvex is an executable file.
std::optional<std::filesystem::path> mainApplicationFor(const Bundle& helperBundle, const std::string& appId);

// Whether a process of this user runs `executable` now.
bool isRunning(const std::filesystem::path& executable);

// Starts the application in the background as the workspace would: hidden ("--hidden"),
// in a session of its own, without a shell, standard input from /dev/null. When an instance
// of it already runs, no new one is started. `completion` runs once, on the returned
// thread, with the outcome; the caller joins the thread.
std::thread openApplicationHidden(const std::filesystem::path& executable,
                                  std::function<void(std::optional<Error>)> completion);

// The whole run; returns the exit status.
int run(const Bundle& helperBundle, const Locations& locations);

}  // namespace quilvex::loginhelper

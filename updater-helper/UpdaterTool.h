#pragma once
// The helper's operations. One instance serves the process; each request carries the caller
// as the kernel reported it (credentials and a pidfd of the very process).
#include "BundleFiles.h"
#include "PeerProcess.h"
#include "UpdaterToolProtocol.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quilvex::updater {

struct ToolSettings {
    // The one installed bundle this helper serves (from its registration).
    std::filesystem::path servedBundle;
    // How long running copies get to quit after the termination signal.
    std::chrono::milliseconds quitWait{10000};
    std::chrono::milliseconds quitPoll{100};
    CopyLimits copyLimits;
    // Runs after every check of a request and before its first file step. A test hook: it
    // stands for a caller who changes its folders between the two.
    std::function<void()> afterChecks;
};

class UpdaterTool {
public:
    explicit UpdaterTool(ToolSettings settings) : settings_(std::move(settings)) {}

    Reply ping() const { return {true, std::string("pong")}; }

    // Replaces the caller's installed bundle `currentPath` with the caller's freshly unpacked
    // bundle `newAppPath` and starts the new version as the caller. The reply comes at once
    // when copies are still running (they are stopped and the rest happens in the background),
    // otherwise after the replacement. One update at a time: another one meanwhile is "busy".
    Reply performUpdate(const privileged::Peer& caller, const std::string& currentPath, const std::string& newAppPath);

    // The uid that owns the served bundle, read without following links; the only uid whose
    // connections are served. nullopt when the bundle cannot be read.
    std::optional<uid_t> bundleOwner() const;

    // Serves one accepted connection whose peer has passed the uid check: reads the request
    // (within `deadline`), replies.
    void serve(int connectionFd, const privileged::Peer& caller, std::chrono::milliseconds deadline);

    // At start: undoes what an update cut short left beside the served bundle.
    FileResult recoverLeftovers() const;

    // True while an update is under way (also its background part).
    bool updating() const { return updating_.load(); }

private:
    ToolSettings settings_;
    std::atomic<bool> updating_{false};
    std::atomic<unsigned> serial_{0};
};

// SIGTERM ends the helper at once, except while bundles are being swapped: then it ends the
// helper right after the swap. Installs the handler.
void installTerminationHandler();

}  // namespace quilvex::updater

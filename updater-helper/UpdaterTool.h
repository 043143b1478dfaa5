#pragma once
// The helper's operations. One instance serves the process; each request carries the caller
// as the kernel reported it.
#include "Caller.h"
#include "UpdaterToolProtocol.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quilvex::updater {

struct ToolSettings {
    // The one installed bundle this helper serves (from its registration); any bundle of the
    // caller's when absent (a helper run by hand).
    std::optional<std::filesystem::path> servedBundle;
    // How long running copies get to quit after the termination signal.
    std::chrono::milliseconds quitWait{10000};
    std::chrono::milliseconds quitPoll{100};
};

class UpdaterTool {
public:
    explicit UpdaterTool(ToolSettings settings) : settings_(std::move(settings)) {}

    Reply ping() const { return {true, std::string("pong")}; }

    // Replaces the caller's installed bundle `currentPath` with the caller's freshly unpacked
    // bundle `newAppPath` and starts the new version as the caller. The reply comes at once
    // when copies are still running (they are stopped and the rest happens in the background),
    // otherwise after the replacement.
    Reply performUpdate(const Caller& caller, const std::string& currentPath, const std::string& newAppPath);

    // Serves one accepted connection: reads the request, checks the peer, replies.
    void serve(int connectionFd);

private:
    ToolSettings settings_;
};

}  // namespace quilvex::updater

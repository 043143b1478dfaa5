#pragma once
// systemd's own rating of how exposed a service unit leaves the system ("systemd-analyze
// security"), read offline from the unit's text, as the helpers' units are rated.
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

#include <fstream>
#include <optional>
#include <string>

namespace quilvex::testing {

// The overall exposure (0.0 safest, 10.0 worst) of a service unit with `text`, named `name`
// ("x.service"); nullopt when systemd-analyze cannot rate it (or is not installed).
inline std::optional<double> unitExposure(const std::string& name, const std::string& text) {
    TempDir dir;
    std::ofstream(dir / name) << text;
    auto rated = runShell("cd '" + dir.path().string() + "' && systemd-analyze security --offline=true '" + name + "' 2>&1");
    auto at = rated.output.find("Overall exposure level for " + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(rated.output.substr(at + name.size() + 29));
}

}  // namespace quilvex::testing

#pragma once
// Starts a program as a detached process: its own session, standard streams on /dev/null, no
// inherited descriptors, reparented away from the caller so it outlives it and never becomes
// its zombie. The program is held back until `beforeRun` (given its pid) has run, so the
// caller can publish the pid before the program can publish anything itself. It returns once
// the program runs (its exec has happened), so /proc already names the program for the pid.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quilvex {

// The pid of the started program, or nullopt when it could not be started (also when its exec
// failed, after `beforeRun` had the pid).
std::optional<pid_t> launchDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                    const std::function<void(pid_t)>& beforeRun);

// True when the process runs the given executable (checked through /proc, so a reused pid of
// another program does not count). A process started from that path before the file was
// replaced (an update) still counts.
bool processRuns(pid_t pid, const std::filesystem::path& executable);

}  // namespace quilvex

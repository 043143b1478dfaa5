#pragma once
// Starts the new version as the calling user in that user's session: through the user's own
// service manager (a transient unit, so it lives in the user's cgroup and stopping the helper
// never stops it), or, where the user runs no service manager, as a detached process of its
// own session. Either way with the user's uid, gid and real supplementary groups, and only
// the environment the display and the session bus need.
#include "AsCaller.h"

#include <sys/types.h>

#include <map>
#include <string>

namespace quilvex::updater {

// A process's environment, read from /proc; empty when it cannot be read. It only ever goes
// to the process started as that user, never to root code.
std::map<std::string, std::string> environmentOf(pid_t pid);

// The caller's variables that the new process keeps.
std::map<std::string, std::string> sessionEnvironment(const std::map<std::string, std::string>& callerEnvironment);

// Starts `program` as `who`; false when it could not be forked or, through the service
// manager, was not accepted. The helper never waits for the program itself.
[[nodiscard]] bool launchInSession(const std::string& program, const privileged::Credentials& who,
                                   const std::map<std::string, std::string>& environment);

}  // namespace quilvex::updater

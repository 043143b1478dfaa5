#pragma once
// Starts a program as an ordinary user in that user's desktop session: the user's uid, gid
// and groups, a new session, the home folder as working folder, and only the environment
// the display and the session bus need. Never leaves root rights in the new process.
#include <sys/types.h>

#include <map>
#include <string>

namespace quilvex::updater {

// The caller's variables that the new process keeps.
std::map<std::string, std::string> sessionEnvironment(const std::map<std::string, std::string>& callerEnvironment);

// Starts `program` detached (it is not the helper's child); false when it could not be forked.
// A failure after the fork (rights, exec) ends that process without running anything.
[[nodiscard]] bool launchAsUser(const std::string& program, uid_t uid, gid_t gid,
                                const std::map<std::string, std::string>& environment);

}  // namespace quilvex::updater

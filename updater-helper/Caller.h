#pragma once
// Who is on the other end of the helper's socket, read from the kernel (SO_PEERCRED) and
// /proc, never from the request.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::updater {

struct Caller {
    pid_t pid = -1;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The connected peer's credentials; nullopt when the kernel gives none.
std::optional<Caller> peerOf(int socketFd);

// The executable of a process (/proc/<pid>/exe without a " (deleted)" mark); empty when gone.
std::filesystem::path executableOf(pid_t pid);
// The owner of a process; nullopt when it is gone.
std::optional<uid_t> ownerOf(pid_t pid);
// A process's environment; empty when it cannot be read.
std::map<std::string, std::string> environmentOf(pid_t pid);

// Processes of `uid` whose executable lies inside `bundle` (resolved), in /proc order,
// without the calling process.
std::vector<pid_t> runningCopies(const std::filesystem::path& bundle, uid_t uid);

// The folders where the caller's updater may have unpacked: /tmp, /var/tmp and the caller's
// TMPDIR, resolved.
std::vector<std::filesystem::path> temporaryFoldersOf(const std::map<std::string, std::string>& environment);

}  // namespace quilvex::updater

#pragma once
// Processes as root sees them: held by pidfd, so a process that exits and whose pid is reused
// is never mistaken for the one checked, and executables compared by device and inode rather
// than by the text of /proc/<pid>/exe (a file named "quilvex (deleted)" is not the program).
#include "UniqueFd.h"

#include <sys/types.h>

#include <optional>
#include <vector>

namespace quilvex::privileged {

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path` (links followed: the file a program would run);
// nullopt when it cannot be stat'ed. For a path root itself chose, never one a caller gave.
std::optional<FileIdentity> identityOfFile(const char* path);

// One process, held by its pidfd. The pid is only read through the pidfd's liveness check.
struct ProcessHandle {
    UniqueFd pidfd;
    pid_t pid = -1;

    // Opens the pidfd of `pid`; nullopt when it is gone.
    static std::optional<ProcessHandle> open(pid_t pid);
    // Still running (the pidfd's process, not whatever holds the pid now).
    bool alive() const;
    // Sends `sig` through the pidfd; false when the process is gone.
    bool signal(int sig) const;
    // Real and effective uid both, read from /proc and confirmed against the pidfd afterwards.
    std::optional<uid_t> uid() const;
    // The executable's device and inode (stat of /proc/<pid>/exe), confirmed the same way.
    std::optional<FileIdentity> executable() const;
    // Supplementary groups as the kernel holds them for the process.
    std::optional<std::vector<gid_t>> groups() const;
};

// The connected peer of a Unix stream socket: its credentials from SO_PEERCRED and a pidfd
// of that very process (SO_PEERPIDFD where the kernel has it, else pidfd_open of the pid).
struct Peer {
    ProcessHandle process;
    uid_t uid = 0;
    gid_t gid = 0;
};
std::optional<Peer> peerOf(int socketFd);

// Processes running one of `programs` (by device and inode) as `uid`, without the calling
// process; each held by its pidfd.
std::vector<ProcessHandle> processesRunning(const std::vector<FileIdentity>& programs, uid_t uid);

}  // namespace quilvex::privileged

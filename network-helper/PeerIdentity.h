#pragma once
// Who is on the other end of a privileged helper's Unix socket, from the kernel only: the
// uid from SO_PEERCRED and the process as a pidfd (SO_PEERPIDFD, taken at connect, so a pid
// reused since cannot stand in), and its executable compared by device and inode, never by a
// path string. Free of any one helper's types so both helpers can share it.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace quilvex::helper {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, symbolic links followed (the file a program would run);
// nullopt when it cannot be stat'ed.
std::optional<FileIdentity> identityOfFile(const std::string& path);

struct Peer {
    uid_t uid = 0;
    pid_t pid = -1;
    int pidfd = -1;  // owned: close with closePeer
};

// The connected peer of `socketFd`; nullopt when the kernel gives no credentials or the
// process is already gone.
std::optional<Peer> peerOf(int socketFd);
void closePeer(Peer& peer);

// The identity of the peer's executable, read while the pidfd proves the process is still the
// one that connected; nullopt when it ended or its executable cannot be read.
std::optional<FileIdentity> executableOf(const Peer& peer);

}  // namespace quilvex::helper

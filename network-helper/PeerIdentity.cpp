#include "PeerIdentity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quilvex::helper {
namespace {

// The pid a pidfd stands for, from its fdinfo; -1 once the process has ended.
pid_t pidOf(int pidfd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* line = std::strstr(buf, "\nPid:");
    if (!line) return -1;
    long pid = std::strtol(line + 5, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// A pidfd becomes readable when its process exits.
bool stillRunning(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

std::optional<FileIdentity> identityOfFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<Peer> peerOf(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    Peer peer{cred.uid, -1, -1};
    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0 || pidfd < 0) {
        // Kernels before 6.5: the pid is pinned only now; a pid recycled since connect would
        // have to be another copy of the provider of the same user to pass the checks below.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
        if (pidfd < 0) return std::nullopt;
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    }
    peer.pidfd = pidfd;
    peer.pid = pidOf(pidfd);
    if (peer.pid <= 0) {
        closePeer(peer);
        return std::nullopt;
    }
    return peer;
}

void closePeer(Peer& peer) {
    if (peer.pidfd >= 0) ::close(peer.pidfd);
    peer.pidfd = -1;
}

std::optional<FileIdentity> executableOf(const Peer& peer) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(peer.pid));
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    // Read after the stat: the process was alive through it, so the pid was not reused.
    if (!stillRunning(peer.pidfd)) return std::nullopt;
    struct stat owner {};
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(peer.pid));
    if (::stat(path, &owner) != 0 || owner.st_uid != peer.uid || !stillRunning(peer.pidfd)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace quilvex::helper

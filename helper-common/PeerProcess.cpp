/*
 * Identifies processes for a root helper by pidfd: the peer of a socket, or every process running
 * given executables as a given user. Each ProcessHandle reads /proc by pid and then calls alive()
 * on its pidfd, keeping the read only if that very process still ran afterwards. processesRunning
 * opens handles for /proc entries and filters them by uid() and executable().
 */
#include "PeerProcess.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#ifndef SO_PEERPIDFD
// Fallback for headers that do not define the option.
#define SO_PEERPIDFD 77
#endif

namespace quilvex::privileged {

namespace {

// Straight system calls: Debian 12's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string procPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The numbers after "<key>:" in /proc/<pid>/status.
std::optional<std::vector<unsigned long>> statusNumbers(pid_t pid, const std::string& key) {
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        // Matching the key plus colon at the line start picks that exact field only; an empty
        // Groups line gives an empty list, not nullopt.
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::vector<unsigned long> out;
        for (unsigned long n; fields >> n;) out.push_back(n);
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FileIdentity> identityOfFile(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid) {
    // A pid of zero or below names no single process, so no pidfd is tried.
    if (pid <= 0) return std::nullopt;
    UniqueFd fd(pidfdOpen(pid));
    if (!fd) return std::nullopt;
    ProcessHandle h;
    h.pidfd = std::move(fd);
    h.pid = pid;
    return h;
}

// Signal 0 only checks that the pidfd's process can still be signalled; nothing is delivered.
bool ProcessHandle::alive() const { return pidfd && pidfdSendSignal(pidfd.get(), 0) == 0; }

bool ProcessHandle::signal(int sig) const { return pidfd && pidfdSendSignal(pidfd.get(), sig) == 0; }

std::optional<uid_t> ProcessHandle::uid() const {
    auto ids = statusNumbers(pid, "Uid");
    // Real and effective uid must agree: Uid: 1000 1000 1000 1000 gives 1000, Uid: 1000 0 0 0
    // gives nullopt; alive() runs after the read so the numbers belong to the pidfd's process.
    if (!ids || ids->size() < 2 || (*ids)[0] != (*ids)[1] || !alive()) return std::nullopt;
    return static_cast<uid_t>((*ids)[0]);
}

std::optional<FileIdentity> ProcessHandle::executable() const {
    struct stat st {};
    if (::stat(procPath(pid, "exe").c_str(), &st) != 0 || !alive()) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<std::vector<gid_t>> ProcessHandle::groups() const {
    auto ids = statusNumbers(pid, "Groups");
    if (!ids || !alive()) return std::nullopt;
    return std::vector<gid_t>(ids->begin(), ids->end());
}

std::optional<Peer> peerOf(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    Peer peer;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    int pidfd = -1;
    len = sizeof pidfd;
    // On success the kernel hands over a new descriptor, which the handle now owns.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        peer.process.pidfd.reset(pidfd);
        peer.process.pid = cred.pid;
    } else {
        // Older kernels: the pid may have been reused between connect and here, which the
        // owner and executable checks on the pidfd then catch.
        auto h = ProcessHandle::open(cred.pid);
        if (!h) return std::nullopt;
        peer.process = std::move(*h);
    }
    return peer;
}

std::vector<ProcessHandle> processesRunning(const std::vector<FileIdentity>& programs, uid_t uid) {
    std::vector<ProcessHandle> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return found;
    while (dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only all-digit entries are pids, so self and other named entries are skipped, as is this
        // process.
        if (*e->d_name == '\0' || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
        auto h = ProcessHandle::open(static_cast<pid_t>(pid));
        // A uid() of nullopt never equals uid, so unreadable or mismatched processes are dropped
        // before their executable is looked at.
        if (!h || h->uid() != uid) continue;
        auto exe = h->executable();
        if (exe && std::find(programs.begin(), programs.end(), *exe) != programs.end()) found.push_back(std::move(*h));
    }
    return found;
}

}  // namespace quilvex::privileged

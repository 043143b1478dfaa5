// quilvexctl log: reads ring log files.
#include "Command.h"

#include "diagnostics/ringlog/RingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilvexctl {
namespace {

// Regular files only: opening a FIFO waits for its other end, and a device is no log.
// Checked without blocking; the ring is then mapped through the descriptor that was checked.
bool isRegularFile(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;  // the error comes from the open that follows, with its cause
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool existsAndIsNotRegular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

int logMain(const Args& args) {
    if (args.empty() || args[0] != "dump") return usageError("log");
    Options opts(Args(args.begin() + 1, args.end()), {}, {});
    if (!opts.ok || opts.positional.empty() || opts.positional.size() > 2) return usageError("log");
    const std::string& ringFile = opts.positional[0];

    int ringFd = -1;
    if (!isRegularFile(ringFile, ringFd)) {
        ::close(ringFd);
        std::cerr << "quilvexctl log dump: " << ringFile << ": not a regular file\n";
        return 1;
    }
    if (opts.positional.size() == 2 && existsAndIsNotRegular(opts.positional[1])) {
        if (ringFd >= 0) ::close(ringFd);
        std::cerr << "quilvexctl log dump: " << opts.positional[1] << ": not a regular file\n";
        return 1;
    }
    // Mapped read-only: dumping never creates, resizes or wipes the file it looks at.
    const std::string mapped = ringFd >= 0 ? "/proc/self/fd/" + std::to_string(ringFd) : ringFile;
    const void* ring = quilvex::ring_log_open_readonly(mapped.c_str());
    const int openErrno = errno;
    if (ringFd >= 0) ::close(ringFd);
    errno = openErrno;
    if (!ring) {
        int e = errno;
        if (e == EINVAL)
            std::cerr << "quilvexctl log dump: " << ringFile << ": not a ring log file\n";
        else
            std::cerr << "quilvexctl log dump: " << ringFile << ": " << std::strerror(e) << "\n";
        return 1;
    }
    int rc;
    if (opts.positional.size() == 2) {
        rc = quilvex::ring_log_dump_text(opts.positional[1].c_str(), ring);
    } else {
        std::cout.flush();
        rc = quilvex::ring_log_dump_fd(STDOUT_FILENO, ring);
    }
    quilvex::ring_log_close(ring);
    if (rc != 0) {
        std::cerr << "quilvexctl log dump: "
                  << (opts.positional.size() == 2 ? opts.positional[1] : std::string("standard output"))
                  << ": " << std::strerror(-rc) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

QUILVEXCTL_GROUP("log", "quilvexctl log dump RINGFILE [OUT]   write the ring log as text (to standard output without OUT)",
                 logMain);

}  // namespace quilvexctl

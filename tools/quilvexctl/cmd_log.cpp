// quilvexctl log: reads ring log files.
#include "Command.h"

#include "diagnostics/ringlog/RingLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilvexctl {
namespace {

int logMain(const Args& args) {
    if (args.empty() || args[0] != "dump") return usageError("log");
    Options opts(Args(args.begin() + 1, args.end()), {}, {});
    if (!opts.ok || opts.positional.empty() || opts.positional.size() > 2) return usageError("log");
    const std::string& ringFile = opts.positional[0];

    // Mapped read-only: dumping never creates, resizes or wipes the file it looks at.
    const void* ring = quilvex::ring_log_open_readonly(ringFile.c_str());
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

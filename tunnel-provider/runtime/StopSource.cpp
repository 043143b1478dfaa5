/*
 * Wraps a signalfd or an eventfd as the stop descriptor and detects a stop by polling it for
 * readability, which never reads or consumes it.
 */
#include "StopSource.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quilvex::tunnel {

StopSource StopSource::forSignals(const sigset_t& signals) {
    return StopSource(UniqueFd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC)));
}

StopSource StopSource::manual() { return StopSource(UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))); }

void StopSource::request() const {
    // Writing 1 makes the eventfd's counter nonzero, so it turns readable; repeated requests only
    // raise the count.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool StopSource::waitFor(std::chrono::milliseconds limit) const {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(limit.count()));
        // An interrupted wait restarts with the full limit; a timeout or any other error reports
        // no stop.
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace quilvex::tunnel

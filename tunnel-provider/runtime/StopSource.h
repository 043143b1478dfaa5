#pragma once
// "Stop now", as a descriptor that becomes readable: the tunnel's loop waits on it with its
// sockets, and every wait of the start-up polls it, so a stop ends the tunnel within a second
// at any moment. Either the process's stop signals (a signalfd over SIGTERM and SIGINT, which
// the caller blocked in every thread beforehand) or a manual trigger (tests, quilvexctl).
#include "platform/TunnelNetwork.h"

#include <chrono>
#include <csignal>

namespace quilvex::tunnel {

class StopSource {
public:
    // Readable once one of `signals` is pending; the signal stays pending (never consumed).
    static StopSource forSignals(const sigset_t& signals);
    // Readable once `request` was called.
    static StopSource manual();

    int fd() const { return fd_.get(); }
    bool valid() const { return static_cast<bool>(fd_); }
    // Thread- and async-signal-safe; only for the manual form.
    void request() const;
    bool requested() const { return waitFor(std::chrono::milliseconds(0)); }
    // True when the stop came within `limit`.
    bool waitFor(std::chrono::milliseconds limit) const;

private:
    explicit StopSource(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace quilvex::tunnel

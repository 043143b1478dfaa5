#pragma once
// Tells when the system has woken from sleep: logind's PrepareForSleep(false) signal on the
// system bus (the counterpart of the workspace's did-wake notification). Without a system bus
// (containers, CI) it stays silent.
#include <functional>
#include <memory>

namespace quilvex {

class WakeMonitor {
public:
    // `onWake` runs on the monitor's own thread after each wake-up; post from there.
    explicit WakeMonitor(std::function<void()> onWake);
    ~WakeMonitor();
    WakeMonitor(const WakeMonitor&) = delete;
    WakeMonitor& operator=(const WakeMonitor&) = delete;
    // True when the system bus was reached and the signal is watched.
    bool watching() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex

#pragma once
// The resolver's view of network connectivity. The application backs it with NetworkStatus
// (waitUntilConnected without a time-out); tests script it.
#include <functional>

namespace quilvex::dns {

class ConnectivityWaiter {
public:
    virtual ~ConnectivityWaiter() = default;
    // Calls `done` exactly once: true as soon as the network path is usable (at once when it
    // already is), false when the wait ends without connectivity. `done` may run on any
    // thread, also before this call returns; it must not block.
    virtual void waitUntilConnected(std::function<void(bool connected)> done) = 0;
};

// For tools that run without a path monitor: the network is taken as always usable.
class AssumeConnected final : public ConnectivityWaiter {
public:
    void waitUntilConnected(std::function<void(bool)> done) override { done(true); }
};

}  // namespace quilvex::dns

#pragma once
// The resolver's connectivity waits, answered by the process's NetworkStatus (no time-out).
#include "diagnostics/NetworkStatus.h"
#include "network/dns/ConnectivityWaiter.h"

namespace quilvex::dns {

class NetworkStatusConnectivity final : public ConnectivityWaiter {
public:
    // `queue` receives the answers; the global queue serves.
    NetworkStatusConnectivity(NetworkStatus& status, std::shared_ptr<Queue> queue)
        : status_(status), queue_(std::move(queue)) {}
    void waitUntilConnected(std::function<void(bool)> done) override {
        // The common case answers at once, on the asker's thread: no queue hop per query.
        if (status_.status() == PathStatus::Satisfied) return done(true);
        status_.waitUntilConnected(std::nullopt, queue_, std::move(done));
    }

private:
    NetworkStatus& status_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace quilvex::dns

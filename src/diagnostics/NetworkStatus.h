#pragma once
// Follows the machine's network path and lets callers wait until it is usable; also offers a
// TCP reachability probe. One shared instance serves the process (shared()); tests build their
// own with a scripted monitor and manual queues.
#include "platform/PathMonitor.h"
#include "platform/Queue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

class NetworkStatus {
public:
    using Duration = std::chrono::steady_clock::duration;
    using WaitCompletion = std::function<void(bool connected)>;
    using ProbeCompletion = std::function<void(bool reachable)>;
    using PathChangeHandler = std::function<void(PathStatus)>;

    // Starts the monitor at once; its updates are handled on the serial queue "NetworkMonitor"
    // made from `queues`, which also runs the wait time-outs (so they follow the queues' clock).
    NetworkStatus(std::shared_ptr<PathMonitor> monitor, std::shared_ptr<Queues> queues);
    // Stops the monitor. Waiters still pending are answered false; probes still running are
    // answered false before it returns.
    ~NetworkStatus();
    NetworkStatus(const NetworkStatus&) = delete;
    NetworkStatus& operator=(const NetworkStatus&) = delete;

    // The process's instance: the rtnetlink monitor on AsioQueues::shared(). Created on first use.
    static NetworkStatus& shared();
    // Stops the shared instance's threads (the monitor's, the probes') and joins them, so none
    // posts into AsioQueues::shared() while it goes. The program calls it before it shuts the
    // queues down; the instance stays, answering as if the path were gone. Harmless when
    // shared() was never called.
    static void stopShared();

    // What the destructor does, early: the monitor stops, pending waiters are answered false,
    // probes still running are answered false; later waits are answered false.
    void stop();

    // Absent until the monitor's first update, then the status of the latest path.
    std::optional<PathStatus> status() const;

    // Calls `completion` exactly once, on `queue` (never from inside this call): true as soon as
    // the path is satisfied (at once when it already is), false when `timeout` passes first.
    // Without a time-out it waits for as long as it takes. Waiters are released in the order
    // they registered.
    void waitUntilConnected(std::optional<Duration> timeout, std::shared_ptr<Queue> queue,
                            WaitCompletion completion);
    // The same, blocking the calling thread; for command-line use. Never call it from a queue
    // of this instance's Queues that the answer needs (the main queue of a single-threaded
    // program, or any queue of ManualQueues).
    bool waitUntilConnectedBlocking(std::optional<Duration> timeout);

    // Tries a TCP connection to `host` (name or literal address) and `port`. `completion` is
    // called exactly once, on the probe's own serial strand "tcp.probe.<host>:<port>": true when
    // the connection is established, false when it is refused, fails, or `timeoutMs` passes
    // first. The connection is closed right away either way. No thread waits for the time-out.
    void tcpProbe(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs,
                  ProbeCompletion completion);
    // The same, blocking the calling thread; for command-line use.
    bool tcpProbeBlocking(const std::string& host, std::uint16_t port, std::uint32_t timeoutMs);

    // `handler` runs on the monitor queue for every later update whose status differs from the
    // one before (the first reading is not a change). Handlers stay for the instance's life.
    void observePathChanges(PathChangeHandler handler);

    struct State;
    struct ProbeIo;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<PathMonitor> monitor_;
};

}  // namespace quilvex

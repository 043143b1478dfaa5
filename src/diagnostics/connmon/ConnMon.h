#pragma once
// The connection monitor: watches the tunnel after the user switched it on. A periodic check
// notices a tunnel that went down behind the application's back, and knocks at the tunnel
// server of one that is up: a server gone silent is told to the user within one period and the
// probe's time-out. A one-shot check shortly after an activation tries to reach the tunnel
// server and switches the tunnel off again when it cannot. All act through the web front end's
// disconnect action.
//
// Threads: networkFailureMon and postActivationMon may be called from any thread. The hooks
// are always called on the main queue; the periodic timer runs on the serial queue
// "networkFailureMon.timer" and the probe on the probe's own strand, and both hand their
// result to the main queue before anything is read or done.
#include "diagnostics/NetworkStatus.h"
#include "platform/LocalizationKey.h"
#include "platform/Queue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// What the monitor reads and does. Set once the tunnels manager and the web front end exist;
// an unset hook reads as "no tunnel" and does nothing.
struct ConnMonHooks {
    // Number of tunnels in the tunnels manager.
    std::function<std::size_t()> numberOfTunnels;
    // True when the tunnel named "quilvex" exists and is inactive or deactivating.
    std::function<bool()> monitoredTunnelIsDown;
    // The host of the first peer's endpoint of the tunnel named "quilvex" (name or address,
    // no brackets, no port); absent without such a tunnel, configuration, peer or endpoint.
    std::function<std::optional<std::string>()> monitoredEndpointHost;
    // The web front end's disconnect action.
    std::function<void()> disconnect;
    // An alert through the error presenter, by localization keys.
    std::function<void(const std::string& titleKey, const std::string& messageKey)> presentAlert;
    // The periodic check found the server of an up tunnel silent: tell the user (the disconnect
    // follows at once).
    std::function<void()> serverLost;
    // One line for the ring log when the check switches the tunnel off.
    std::function<void(std::string_view line)> log;
};

class ConnMon : public std::enable_shared_from_this<ConnMon> {
public:
    static constexpr std::chrono::seconds kCheckInterval{20};
    static constexpr std::chrono::seconds kPostActivationDelay{2};
    static constexpr std::uint32_t kProbeTimeoutMs = 3000;
    // The port the one-shot check knocks on at the tunnel server.
    static constexpr std::uint16_t kTunnelServerPort = 22;
    static constexpr const char* kAlertTitleKey = localizationKey("connMonTitle1");
    static constexpr const char* kAlertMessageKey = localizationKey("connMonMessage1");

    // `network` must outlive the monitor. `probePort` is the tunnel server's port to try.
    static std::shared_ptr<ConnMon> create(std::shared_ptr<Queues> queues, NetworkStatus& network,
                                           std::uint16_t probePort = kTunnelServerPort);
    ConnMon(const ConnMon&) = delete;
    ConnMon& operator=(const ConnMon&) = delete;
    ~ConnMon();

    void setHooks(ConnMonHooks hooks);

    // false starts the periodic check (first at once, then every 20 s; a second start does
    // nothing); true stops it (repeating is harmless). Each check of an up tunnel probes its
    // server as the one-shot check does.
    void networkFailureMon(bool stop);
    // Starts a new one-shot check 2 s from now, cancelling one that is still pending.
    // `userNotice` true: a failed probe disconnects without an alert.
    void postActivationMon(bool userNotice);

    bool isPeriodicMonitorRunning() const;

private:
    ConnMon(std::shared_ptr<Queues> queues, NetworkStatus& network, std::uint16_t probePort);
    void scheduleTick(Queue::Duration delay);
    void tick(std::uint64_t generation);
    void periodicCheck(std::uint64_t generation);
    void periodicProbeFailed(std::uint64_t generation);
    bool periodicCurrent(std::uint64_t generation) const;
    void runPostActivationCheck(std::uint64_t generation, bool userNotice);
    void probeFinished(std::uint64_t generation, bool userNotice, bool reachable);
    bool postActivationCurrent(std::uint64_t generation) const;
    ConnMonHooks hooks() const;

    std::shared_ptr<Queues> queues_;
    std::shared_ptr<Queue> main_;
    std::shared_ptr<Queue> timerQueue_;
    NetworkStatus& network_;
    std::uint16_t probePort_;

    mutable std::mutex mutex_;
    ConnMonHooks hooks_;
    // The periodic monitor: running while `timer_` is set; a tick of an older generation
    // finds itself stale and ends.
    bool running_ = false;
    std::uint64_t periodicGeneration_ = 0;
    std::shared_ptr<Cancellable> timer_;
    // The one-shot check: only the newest generation acts.
    std::uint64_t postActivationGeneration_ = 0;
    std::shared_ptr<Cancellable> postActivationTask_;
};

}  // namespace quilvex

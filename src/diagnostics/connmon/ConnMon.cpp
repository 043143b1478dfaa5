#include "diagnostics/connmon/ConnMon.h"

namespace quilvex {

std::shared_ptr<ConnMon> ConnMon::create(std::shared_ptr<Queues> queues, NetworkStatus& network,
                                         std::uint16_t probePort) {
    return std::shared_ptr<ConnMon>(new ConnMon(std::move(queues), network, probePort));
}

ConnMon::ConnMon(std::shared_ptr<Queues> queues, NetworkStatus& network, std::uint16_t probePort)
    : queues_(std::move(queues)),
      main_(queues_->main()),
      timerQueue_(queues_->makeSerial("networkFailureMon.timer")),
      network_(network),
      probePort_(probePort) {}

ConnMon::~ConnMon() {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel();
    if (postActivationTask_) postActivationTask_->cancel();
}

void ConnMon::setHooks(ConnMonHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

ConnMonHooks ConnMon::hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

bool ConnMon::isPeriodicMonitorRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void ConnMon::networkFailureMon(bool stop) {
    std::lock_guard lock(mutex_);
    if (stop) {
        running_ = false;
        ++periodicGeneration_;
        if (timer_) timer_->cancel();
        timer_.reset();
        return;
    }
    if (running_) return;
    running_ = true;
    ++periodicGeneration_;
    scheduleTick(Queue::Duration::zero());
}

// Called with the lock held.
void ConnMon::scheduleTick(Queue::Duration delay) {
    timer_ = timerQueue_->asyncAfter(delay, [weak = weak_from_this(), generation = periodicGeneration_] {
        if (auto self = weak.lock()) self->tick(generation);
    });
}

bool ConnMon::periodicCurrent(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return running_ && generation == periodicGeneration_;
}

void ConnMon::tick(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (!running_ || generation != periodicGeneration_) return;
        scheduleTick(kCheckInterval);
    }
    // The tunnel list belongs to the main queue: it is read there, not on the timer's queue.
    main_->async([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->periodicCheck(generation);
    });
}

void ConnMon::periodicCheck(std::uint64_t generation) {
    // A stop between the timer and this work wins.
    if (!periodicCurrent(generation)) return;
    auto h = hooks();
    if (!h.numberOfTunnels || h.numberOfTunnels() != 1) return;
    if (h.monitoredTunnelIsDown && h.monitoredTunnelIsDown()) {
        if (h.disconnect) h.disconnect();
        return;
    }
    // The protocol has no connection to lose: an up tunnel whose server went silent drops every
    // packet while it still looks up. The server's knock tells.
    auto host = h.monitoredEndpointHost ? h.monitoredEndpointHost() : std::nullopt;
    if (!host || host->empty()) return;
    network_.tcpProbe(*host, probePort_, kProbeTimeoutMs, [weak = weak_from_this(), main = main_, generation](bool up) {
        if (up) return;
        main->async([weak, generation] {
            if (auto self = weak.lock()) self->periodicProbeFailed(generation);
        });
    });
}

void ConnMon::periodicProbeFailed(std::uint64_t generation) {
    // A stop (the user disconnected) while the probe ran wins, and a tunnel that went down
    // meanwhile is the next check's.
    if (!periodicCurrent(generation)) return;
    auto h = hooks();
    if (h.monitoredTunnelIsDown && h.monitoredTunnelIsDown()) return;
    if (h.log) h.log("Connection monitor: the tunnel server stopped answering; switched off");
    if (h.serverLost) h.serverLost();
    if (h.disconnect) h.disconnect();
}

void ConnMon::postActivationMon(bool userNotice) {
    std::lock_guard lock(mutex_);
    if (postActivationTask_) postActivationTask_->cancel();
    auto generation = ++postActivationGeneration_;
    postActivationTask_ =
        main_->asyncAfter(kPostActivationDelay, [weak = weak_from_this(), generation, userNotice] {
            if (auto self = weak.lock()) self->runPostActivationCheck(generation, userNotice);
        });
}

bool ConnMon::postActivationCurrent(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation == postActivationGeneration_;
}

void ConnMon::runPostActivationCheck(std::uint64_t generation, bool userNotice) {
    if (!postActivationCurrent(generation)) return;
    auto h = hooks();
    auto host = h.monitoredEndpointHost ? h.monitoredEndpointHost() : std::nullopt;
    if (!host || host->empty()) {
        // Nothing to probe: the tunnel cannot be what the user switched on.
        if (h.log) h.log("Connection monitor: the tunnel names no server to probe; switched off");
        if (h.disconnect) h.disconnect();
        return;
    }
    network_.tcpProbe(*host, probePort_, kProbeTimeoutMs,
                      [weak = weak_from_this(), main = main_, generation, userNotice](bool reachable) {
                          if (reachable) return;
                          main->async([weak, generation, userNotice] {
                              if (auto self = weak.lock()) self->probeFinished(generation, userNotice, false);
                          });
                      });
}

void ConnMon::probeFinished(std::uint64_t generation, bool userNotice, bool reachable) {
    if (reachable || !postActivationCurrent(generation)) return;
    auto h = hooks();
    if (h.log) h.log("Connection monitor: the tunnel server did not answer the probe; switched off");
    // A server that went silent right after the connect is as lost as one that goes silent later:
    // the tray's line and the notification say so either way.
    if (h.serverLost) h.serverLost();
    if (h.disconnect) h.disconnect();
    if (!userNotice && h.presentAlert) h.presentAlert(kAlertTitleKey, kAlertMessageKey);
}

}  // namespace quilvex

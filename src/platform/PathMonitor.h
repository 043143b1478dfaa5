#pragma once
// Network path monitor: tells whether the machine has a usable path to the network.
// "satisfied" while some interface that is up (not loopback) carries a default route.
#include <functional>
#include <memory>

namespace quilvex {

enum class PathStatus { Satisfied, Unsatisfied, RequiresConnection };

class PathMonitor {
public:
    using Handler = std::function<void(PathStatus)>;
    virtual ~PathMonitor() = default;
    // Starts watching; the handler gets the current status first, then every change, always
    // on the monitor's own thread and never concurrently. Called once.
    virtual void start(Handler handler) = 0;
    // Stops delivering; no handler call starts after it returns. Safe to call twice.
    virtual void cancel() = 0;
};

// rtnetlink: reads links and routes, then follows RTMGRP_LINK / IPV4_ROUTE / IPV6_ROUTE.
class NetlinkPathMonitor final : public PathMonitor {
public:
    NetlinkPathMonitor();
    ~NetlinkPathMonitor() override;
    void start(Handler handler) override;
    void cancel() override;
    // One reading of the current status, without a monitor.
    static PathStatus currentStatus();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex

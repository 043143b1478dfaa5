#pragma once
// Time source. Everything that waits, times out or stamps a time asks a Clock, so a test can
// move time forward instead of sleeping.
#include <chrono>
#include <memory>

namespace quilvex {

class Clock {
public:
    using Monotonic = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;
    virtual ~Clock() = default;
    // Monotonic time; never goes back. Used for time-outs and intervals.
    virtual Monotonic::time_point now() const = 0;
    // Calendar time. Used for time stamps, file ages and log names.
    virtual Wall::time_point wallNow() const = 0;
};

// The real clocks of the system. Thread-safe; one instance serves the process.
class SystemClock final : public Clock {
public:
    Monotonic::time_point now() const override { return Monotonic::now(); }
    Wall::time_point wallNow() const override { return Wall::now(); }
    static std::shared_ptr<Clock> shared();
};

}  // namespace quilvex

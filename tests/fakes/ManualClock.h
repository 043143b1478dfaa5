/*
 * A Clock whose monotonic and wall times move only through advance() and setWall(); one mutex
 * guards both, so other threads may read them while the test moves them.
 */
#pragma once
// A clock that moves only when the test says so.
#include "platform/Clock.h"

#include <mutex>

namespace quilvex::testing {

class ManualClock final : public Clock {
public:
    Monotonic::time_point now() const override {
        std::lock_guard lock(mutex_);
        return mono_;
    }
    Wall::time_point wallNow() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    void advance(Monotonic::duration d) {
        std::lock_guard lock(mutex_);
        mono_ += d;
        // advance moves both times by the same amount; setWall moves only the wall time.
        wall_ += std::chrono::duration_cast<Wall::duration>(d);
    }
    void setWall(Wall::time_point t) {
        std::lock_guard lock(mutex_);
        wall_ = t;
    }

private:
    mutable std::mutex mutex_;
    Monotonic::time_point mono_{std::chrono::hours(1000)};
    Wall::time_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

}  // namespace quilvex::testing

/*
 * Hands out one process-wide SystemClock, created on first use.
 */
#include "platform/Clock.h"

namespace quilvex {

std::shared_ptr<Clock> SystemClock::shared() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace quilvex

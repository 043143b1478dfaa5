/*
 * Bytes pushed are handed out front first, under one mutex shared by push and fill, so tests can
 * push from any thread. Once the script runs dry, a byte counter takes over; it carries on across
 * fill calls and is never reset by push.
 */
#pragma once
// Random bytes from a script: the given bytes in order, then a counter pattern.
#include "platform/Random.h"

#include <deque>
#include <mutex>

namespace quilvex::testing {

class ScriptedRandom final : public RandomSource {
public:
    void push(std::initializer_list<std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        script_.insert(script_.end(), bytes);
    }
    // Pushes the low byte first: 0x1234 queues 0x34, then 0x12.
    void pushU16(std::uint16_t v) { push({std::uint8_t(v & 0xff), std::uint8_t(v >> 8)}); }
    void fill(std::span<std::uint8_t> out) override {
        std::lock_guard lock(mutex_);
        for (auto& b : out) {
            if (!script_.empty()) {
                b = script_.front();
                script_.pop_front();
            } else {
                // The counter is a uint8_t, so after 255 it wraps to 0.
                b = counter_++;
            }
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::uint8_t> script_;
    std::uint8_t counter_ = 0;
};

}  // namespace quilvex::testing

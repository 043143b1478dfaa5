#pragma once
// The receive side's sliding window of counters (RFC 6479): a ring of 64-bit words, advanced a
// word at a time, so a counter far ahead clears at most the whole ring and never loops per
// counter. 4,096 bits hold a window of 4,032 counters behind the highest one seen.
#include <cstdint>

namespace quilvex::tunnel {

class ReplayWindow {
public:
    static constexpr std::uint64_t kWords = 64;
    static constexpr std::uint64_t kWindow = (kWords - 1) * 64;

    // Would `counter` be accepted? (Checked before decrypting, to skip the work.)
    bool wouldAccept(std::uint64_t counter) const {
        if (counter > top_) return true;
        if (top_ - counter >= kWindow) return false;
        return (ring_[(counter / 64) % kWords] & (std::uint64_t{1} << (counter % 64))) == 0;
    }

    // Marks `counter` as seen; false when it is a duplicate or too old. Call only after the
    // packet authenticated, so a forged counter cannot move the window.
    bool accept(std::uint64_t counter) {
        if (counter > top_) {
            const std::uint64_t from = top_ / 64, to = counter / 64;
            const std::uint64_t steps = to - from < kWords ? to - from : kWords;
            for (std::uint64_t i = 1; i <= steps; ++i) ring_[(from + i) % kWords] = 0;
            top_ = counter;
        } else if (top_ - counter >= kWindow) {
            return false;
        }
        std::uint64_t& word = ring_[(counter / 64) % kWords];
        const std::uint64_t bit = std::uint64_t{1} << (counter % 64);
        if (word & bit) return false;
        word |= bit;
        return true;
    }

private:
    std::uint64_t ring_[kWords] = {};
    std::uint64_t top_ = 0;
};

}  // namespace quilvex::tunnel

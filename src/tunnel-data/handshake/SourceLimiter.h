#pragma once
// How many handshake messages each source address may have handled: a token bucket per
// address, so that one source, however fast it sends (with or without a cookie), gets its
// share of the engine's handshake work and no more, and its flood never counts towards the
// engine's "under load" state that would send every other initiator through a cookie round.
//
// The table is bounded and allocated once: a fixed number of slots, found by a keyed hash and
// a short probe. A slot whose bucket has filled up again is free for another address; when
// none of the probed slots is, the fullest bucket is taken over. An address pushed out that
// way comes back with a full bucket, as a new one would, so the bound never refuses anyone.
//
// Chosen: an IPv6 source counts by its /64 (one host's share is not multiplied by the
// addresses it can take from its own network); an IPv4 source by its address.
#include "platform/Random.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

namespace quilvex::tunnel::handshake {

class SourceLimiter {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    struct Limits {
        Duration interval;         // one message per interval, on average
        std::uint32_t burst;       // messages at once from a full bucket
        std::size_t slots;         // addresses tracked at once (a power of two)
    };
    // Chosen: 20 messages a second with bursts of 10. An honest initiator sends one initiation
    // per Rekey-Timeout at most, so this leaves room for a hundred of them behind one NAT
    // address, while one address alone stays far below the load threshold.
    static constexpr Limits kDefault{std::chrono::milliseconds(50), 10, 4096};

    SourceLimiter(RandomSource& random, Limits limits = kDefault);

    // True when a message from `source` may be handled at `now`; it then takes a token.
    [[nodiscard]] bool allow(const boost::asio::ip::address& source, Time now);

private:
    struct Slot {
        std::uint64_t high = 0, low = 0;  // the address (with its family); both 0: free
        Time due{};  // when the bucket is full again; earlier than now: full (GCRA's arrival time)
    };
    std::size_t hash(std::uint64_t high, std::uint64_t low) const;

    Limits limits_;
    std::uint64_t hashKey_[2];  // random, so nobody can aim addresses at one probe sequence
    std::vector<Slot> slots_;
};

}  // namespace quilvex::tunnel::handshake

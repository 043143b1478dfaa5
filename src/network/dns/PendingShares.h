#pragma once
// Who holds the forwarder's places for messages in progress. Below the bound every message is
// taken, however many its sender already holds: a system resolver in front of us is one sender
// with many queries in flight, and nobody else waits. At the bound, room is made by taking a
// place from the sender holding the most, and only for a sender holding fewer: a flood then
// costs the flooder its own places, never the others theirs, and a newcomer always gets in.
// A message of the sender holding the most (or as many as the most) is refused. Plain data,
// no locking: the owner serialises the calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace quilvex::dns {

class PendingShares {
public:
    explicit PendingShares(std::size_t bound) : bound_(bound) {}

    struct Admission {
        bool admitted = false;
        // Admitted in place of one message of this sender, whose place was taken.
        std::optional<std::uint64_t> evicted;
    };
    // A message of `sender` asks for a place; when admitted it holds one until release().
    [[nodiscard]] Admission admit(std::uint64_t sender);
    // What admit() would answer, without taking a place.
    bool wouldAdmit(std::uint64_t sender) const;
    // One of `sender`'s places is given back (its message ended, or it was evicted).
    void release(std::uint64_t sender);

    std::size_t held(std::uint64_t sender) const;
    std::size_t total() const { return total_; }

private:
    void add(std::uint64_t sender, std::size_t by);

    std::size_t bound_;
    std::size_t total_ = 0;
    std::unordered_map<std::uint64_t, std::size_t> held_;  // only senders holding some
    std::set<std::pair<std::size_t, std::uint64_t>> byCount_;  // (held, sender), the most last
};

}  // namespace quilvex::dns

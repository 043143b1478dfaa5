#pragma once
// Bounds the client connections of a local server. Any program on the machine can connect to
// loopback, so the number of connections one server holds is limited: when a new connection
// would pass the bound, the connection that has waited longest for a request head is closed
// to make room, and when every connection is busy with a request the new one is refused.
//
// Thread-safe. Each connection gives a close action, run outside the lock; it must be safe to
// call from any thread (post to the connection's own executor).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace quilvex {

class ClientConnections {
public:
    using Id = std::uint64_t;

    explicit ClientConnections(std::size_t maxConnections) : max_(maxConnections ? maxConnections : 1) {}

    // Registers a new connection (idle: waiting for its first head). nullopt when the bound is
    // reached and no idle connection could be closed for it: the caller closes the new one.
    [[nodiscard]] std::optional<Id> admit(std::function<void()> close);
    // Idle connections wait for a request head; a busy one is handling a request.
    void setIdle(Id id, bool idle);
    void remove(Id id);
    std::size_t size() const;

private:
    struct Entry {
        std::function<void()> close;
        bool idle = true;
        std::uint64_t idleSince = 0;  // order of becoming idle
    };
    const std::size_t max_;
    mutable std::mutex mutex_;
    std::map<Id, Entry> entries_;
    Id next_ = 1;
    std::uint64_t tick_ = 0;
};

}  // namespace quilvex

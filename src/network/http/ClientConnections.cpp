/*
 * Keeps each admitted connection's close action and idle state in a map under one mutex. tick_
 * grows on every admission and every change to idle, so a smaller idleSince means idle for longer.
 * When the map is full, admit() evicts the idle entry with the smallest idleSince. Close actions
 * are moved out and run or destroyed only after the lock is released.
 */
#include "network/http/ClientConnections.h"

namespace quilvex {

std::optional<ClientConnections::Id> ClientConnections::admit(std::function<void()> close) {
    std::function<void()> evicted;
    Id id = 0;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= max_) {
            auto oldest = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.idle && (oldest == entries_.end() || it->second.idleSince < oldest->second.idleSince))
                    oldest = it;
            // No idle entry: every connection is handling a request, so the newcomer is refused
            // rather than one of them cut.
            if (oldest == entries_.end()) return std::nullopt;
            evicted = std::move(oldest->second.close);
            entries_.erase(oldest);
        }
        id = next_++;
        entries_[id] = Entry{std::move(close), true, ++tick_};
    }
    // Run after the lock is released, so a close action that calls remove() or setIdle() does not
    // block on mutex_.
    if (evicted) evicted();
    return id;
}

void ClientConnections::setIdle(Id id, bool idle) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // An unchanged state returns early, so marking an idle connection idle again keeps its place
    // in the eviction order.
    if (it == entries_.end() || it->second.idle == idle) return;
    it->second.idle = idle;
    if (idle) it->second.idleSince = ++tick_;
}

void ClientConnections::remove(Id id) {
    std::function<void()> close;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        close = std::move(it->second.close);  // destroyed outside the lock
        entries_.erase(it);
    }
}

std::size_t ClientConnections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace quilvex

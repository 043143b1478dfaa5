/*
 * Keeps observers in a multimap keyed by name, each held in a shared Entry. addObserver inserts
 * under the mutex and returns a token that removes that exact entry. post copies the matching
 * entries under the mutex, then calls or enqueues them outside it, so an observer may add or
 * remove observers without deadlock.
 */
#include "platform/NotificationCenter.h"

#include "platform/Queue.h"

#include <atomic>

namespace quilvex {

struct NotificationCenter::Entry {
    const void* object;
    std::shared_ptr<Queue> queue;
    Observer observer;
    // Cleared before the entry is erased and checked again when a queued delivery runs, so removal
    // also stops deliveries already posted to a queue.
    std::atomic<bool> alive{true};
};

ObservationToken NotificationCenter::addObserver(const std::string& name, const void* object,
                                                 std::shared_ptr<Queue> queue, Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->object = object;
    entry->queue = std::move(queue);
    entry->observer = std::move(observer);
    {
        std::lock_guard lock(mutex_);
        entries_.emplace(name, entry);
    }
    std::weak_ptr<Entry> weak = entry;
    return ObservationToken([this, name, weak] {
        auto e = weak.lock();
        if (!e) return;
        e->alive = false;
        std::lock_guard lock(mutex_);
        auto [b, end] = entries_.equal_range(name);
        for (auto it = b; it != end; ++it) {
            // Matched by pointer, so of two identical registrations under one name only this one
            // is erased.
            if (it->second == e) {
                entries_.erase(it);
                break;
            }
        }
    });
}

void NotificationCenter::post(const Notification& n) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(mutex_);
        auto [b, end] = entries_.equal_range(n.name);
        for (auto it = b; it != end; ++it) {
            // A null entry object matches every sender; otherwise only the identical pointer
            // matches, so a post with a null object reaches only null-object entries.
            if (!it->second->object || it->second->object == n.object) targets.push_back(it->second);
        }
    }
    for (auto& e : targets) {
        if (e->queue) {
            e->queue->async([e, n] {
                if (e->alive) e->observer(n);
            });
        } else if (e->alive) {
            e->observer(n);
        }
    }
}

std::size_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return entries_.count(name);
}

}  // namespace quilvex

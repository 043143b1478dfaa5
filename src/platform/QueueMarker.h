#pragma once
// Which queue's work is running on this thread: set around every item a queue adapter runs, so
// Queue::isCurrent() answers the same way for every adapter of the process.
namespace quilvex {

inline thread_local const void* tlsCurrentQueue = nullptr;

struct CurrentQueueScope {
    const void* saved;
    explicit CurrentQueueScope(const void* q) : saved(tlsCurrentQueue) { tlsCurrentQueue = q; }
    ~CurrentQueueScope() { tlsCurrentQueue = saved; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
};

}  // namespace quilvex

#pragma once
// A value shared across threads: every read and write goes through one lock, so no caller
// sees a torn value. For the process-wide values (service host, cached IP, proxy port,
// VPN flag, helper ready).
#include <functional>
#include <mutex>
#include <utility>

namespace quilvex {

template <class T>
class Shared {
public:
    Shared() = default;
    explicit Shared(T initial) : value_(std::move(initial)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    T load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    T exchange(T v) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(v));
    }
    // Runs `fn` on the value under the lock; returns what `fn` returns.
    template <class Fn>
    auto update(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace quilvex

#pragma once
// Named notifications with observers. An observer stays registered exactly as long as the
// token returned by addObserver lives; releasing the token removes it, after which it is
// never called again (a call already running on another thread finishes). Thread-safe.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

namespace quilvex {

class Queue;

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, compared by identity only
};

class ObservationToken {
public:
    ObservationToken() = default;
    explicit ObservationToken(std::function<void()> remove) : remove_(std::move(remove)) {}
    ObservationToken(ObservationToken&& o) noexcept : remove_(std::exchange(o.remove_, {})) {}
    ObservationToken& operator=(ObservationToken&& o) noexcept {
        if (this != &o) {
            reset();
            remove_ = std::exchange(o.remove_, {});
        }
        return *this;
    }
    ~ObservationToken() { reset(); }
    void reset() {
        if (remove_) std::exchange(remove_, {})();
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    // `object` null observes every sender. With a queue the observer runs there, otherwise
    // synchronously on the posting thread.
    [[nodiscard]] ObservationToken addObserver(const std::string& name, const void* object,
                                               std::shared_ptr<Queue> queue, Observer observer);
    void post(const Notification& n);
    std::size_t observerCount(const std::string& name) const;

private:
    struct Entry;
    mutable std::mutex mutex_;
    std::multimap<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace quilvex

#pragma once
// Test doubles of the resolver's ports and a small DNS answer writer.
#include "fakes/ManualClock.h"
#include "fakes/ManualQueues.h"
#include "network/dns/ConnectivityWaiter.h"
#include "network/dns/DnsMessage.h"
#include "network/dns/DohTransport.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quilvex::testing {

using dns::Bytes;

// Answers waits at once while connected; otherwise holds them until setConnected().
class ScriptedConnectivity final : public dns::ConnectivityWaiter {
public:
    void waitUntilConnected(std::function<void(bool)> done) override {
        std::unique_lock lock(mutex_);
        ++waits_;
        if (connected_) {
            lock.unlock();
            return done(true);
        }
        pending_.push_back(std::move(done));
    }
    void setConnected(bool connected) {
        std::vector<std::function<void(bool)>> release;
        {
            std::lock_guard lock(mutex_);
            connected_ = connected;
            if (connected) release.swap(pending_);
        }
        for (auto& d : release) d(true);
    }
    // Ends every pending wait without connectivity.
    void failPending() {
        std::vector<std::function<void(bool)>> release;
        {
            std::lock_guard lock(mutex_);
            release.swap(pending_);
        }
        for (auto& d : release) d(false);
    }
    int waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

private:
    mutable std::mutex mutex_;
    bool connected_ = true;
    int waits_ = 0;
    std::vector<std::function<void(bool)>> pending_;
};

// Records every exchange; the test answers them, or `autoReply` does at once.
class ScriptedTransport final : public dns::DohTransport {
public:
    struct Post {
        Bytes query;
        Completion done;
        std::chrono::steady_clock::time_point at;
        std::atomic<bool> cancelled{false};
    };
    class Handle final : public Exchange {
    public:
        explicit Handle(std::shared_ptr<Post> p) : post_(std::move(p)) {}
        void cancel() override { post_->cancelled = true; }

    private:
        std::shared_ptr<Post> post_;
    };

    explicit ScriptedTransport(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    std::optional<Error> setup;
    std::function<std::optional<dns::DohResponse>(const Bytes&)> autoReply;

    std::optional<Error> setupError() const override { return setup; }
    std::shared_ptr<Exchange> post(Bytes query, Completion done) override {
        auto p = std::make_shared<Post>();
        p->query = std::move(query);
        p->done = std::move(done);
        p->at = clock_->now();
        std::optional<dns::DohResponse> reply;
        {
            std::lock_guard lock(mutex_);
            posts_.push_back(p);
            if (autoReply) reply = autoReply(p->query);
        }
        if (reply) p->done(std::move(*reply));
        return std::make_shared<Handle>(p);
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return posts_.size();
    }
    std::shared_ptr<Post> at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return posts_.at(i);
    }
    void answer(std::size_t i, dns::DohResponse r) { at(i)->done(std::move(r)); }

private:
    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Post>> posts_;
};

inline dns::DohResponse ok(Bytes body) { return {std::nullopt, 200, std::move(body)}; }
inline dns::DohResponse status(int s) { return {std::nullopt, s, Bytes{}}; }

// An answer to `query` (its id and question copied) with the given records after it.
// Each record: name as a pointer to the question (0xC00C) unless `uncompressedName`.
struct Rr {
    std::uint16_t type = 1;
    std::uint32_t ttl = 300;
    Bytes rdata;
};
inline Bytes answerFor(const Bytes& query, const std::vector<Rr>& records, bool uncompressedName = false) {
    Bytes m(query.begin(), query.end());
    m[2] = 0x81;
    m[3] = 0x80;
    m[6] = 0;
    m[7] = std::uint8_t(records.size());
    for (const auto& r : records) {
        if (uncompressedName) {
            // The question's name, copied out in full.
            std::size_t i = 12;
            while (query[i] != 0) i += query[i] + 1;
            m.insert(m.end(), query.begin() + 12, query.begin() + long(i) + 1);
        } else {
            m.insert(m.end(), {0xC0, 0x0C});
        }
        m.insert(m.end(), {std::uint8_t(r.type >> 8), std::uint8_t(r.type), 0x00, 0x01, std::uint8_t(r.ttl >> 24),
                           std::uint8_t(r.ttl >> 16), std::uint8_t(r.ttl >> 8), std::uint8_t(r.ttl),
                           std::uint8_t(r.rdata.size() >> 8), std::uint8_t(r.rdata.size())});
        m.insert(m.end(), r.rdata.begin(), r.rdata.end());
    }
    return m;
}
inline Rr a(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint32_t ttl = 300) {
    return {1, ttl, {a, b, c, d}};
}

// Runs the manual queues until `pred` holds, giving real socket work time to land.
template <class Pred>
bool pumpUntil(ManualQueues& q, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        q.runUntilIdle();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quilvex::testing

#pragma once
// Test doubles of the resolver's ports and a small DNS answer writer.
#include "fakes/ManualClock.h"
#include "fakes/ManualQueues.h"
#include "network/dns/ConnectivityWaiter.h"
#include "network/dns/DnsMessage.h"
#include "network/dns/DohTransport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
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

// Records every exchange; the test answers them, or `autoReply` does at once. Its home queue
// is a serial queue of the test's ManualQueues, so the local DNS server runs on the path it
// takes in production (socket, forwarding and answers on the transport's thread) while the
// test drives the clock; pollWatches() plays the transport's readiness watch.
class ScriptedTransport final : public dns::DohTransport {
public:
    struct Post {
        Bytes query;
        Completion done;
        std::chrono::steady_clock::time_point at;
        Connection connection = Connection::Reuse;
        std::atomic<bool> cancelled{false};
        std::atomic<bool> stalled{false};
    };
    class Handle final : public Exchange {
    public:
        explicit Handle(std::shared_ptr<Post> p) : post_(std::move(p)) {}
        void cancel() override { post_->cancelled = true; }
        void cancelStalled() override {
            post_->stalled = true;
            cancel();
        }

    private:
        std::shared_ptr<Post> post_;
    };

    explicit ScriptedTransport(ManualQueues& queues)
        : clock_(queues.clock()), home_(queues.makeSerial("ScriptedTransport.home")) {}

    std::optional<Error> setup;
    std::function<std::optional<dns::DohResponse>(const Bytes&)> autoReply;

    std::optional<Error> setupError() const override { return setup; }
    using DohTransport::post;
    std::shared_ptr<Exchange> post(Bytes query, Completion done, Connection connection) override {
        auto p = std::make_shared<Post>();
        p->query = std::move(query);
        p->done = std::move(done);
        p->at = clock_->now();
        p->connection = connection;
        std::optional<dns::DohResponse> reply;
        {
            std::lock_guard lock(mutex_);
            posts_.push_back(p);
            if (autoReply) reply = autoReply(p->query);
        }
        // Answers come back on the home queue, as the real transport's do.
        if (reply) home_->async([p, r = std::move(*reply)]() mutable { p->done(std::move(r)); });
        return std::make_shared<Handle>(p);
    }
    std::shared_ptr<Queue> homeQueue() override { return home_; }
    void watchReadable(int fd, std::function<void()> onReadable) override {
        EXPECT_TRUE(home_->isCurrent());
        std::lock_guard lock(mutex_);
        watches_[fd] = std::make_shared<std::function<void()>>(std::move(onReadable));
    }
    void unwatch(int fd) override {
        EXPECT_TRUE(home_->isCurrent());
        std::lock_guard lock(mutex_);
        watches_.erase(fd);
    }
    // Queues the watch of every watched socket that has data now onto the home queue.
    void pollWatches() {
        std::vector<std::pair<int, std::weak_ptr<std::function<void()>>>> ready;
        {
            std::lock_guard lock(mutex_);
            for (auto& [fd, callback] : watches_) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) ready.emplace_back(fd, callback);
            }
        }
        for (auto& [fd, weak] : ready) {
            home_->async([weak = std::move(weak)] {
                if (auto callback = weak.lock()) (*callback)();
            });
        }
    }
    std::size_t watchCount() const {
        std::lock_guard lock(mutex_);
        return watches_.size();
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return posts_.size();
    }
    std::shared_ptr<Post> at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return posts_.at(i);
    }
    void answer(std::size_t i, dns::DohResponse r) {
        home_->async([p = at(i), r = std::move(r)]() mutable { p->done(std::move(r)); });
    }

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Queue> home_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Post>> posts_;
    std::map<int, std::shared_ptr<std::function<void()>>> watches_;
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

// Runs the manual queues (and the transport's socket watch) until `pred` holds, giving real
// socket work time to land.
template <class Pred>
bool pumpUntil(ManualQueues& q, ScriptedTransport& t, Pred pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        q.runUntilIdle();
        t.pollWatches();
        q.runUntilIdle();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace quilvex::testing

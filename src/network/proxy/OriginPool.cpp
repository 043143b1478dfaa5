/*
 * Keeps idle origin TLS connections in a deque, oldest to newest, each tagged with its route key,
 * the event loop it belongs to and when it was returned. take serves the newest entry that matches
 * both key and loop and is still fresh and alive. put enforces the per-key and total bounds before
 * appending. sweep rebuilds the deque, giving the newest entries per key the full idle time and
 * the rest only the spare time. Every member holds the one mutex, so any event loop may call them.
 */
#include "network/proxy/OriginPool.h"

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace quilvex::proxy_detail {

namespace {

// The address of the execution context identifies the event loop, so a connection only matches
// executors of the loop it was opened on.
const void* loopOf(const asio::any_io_executor& executor) {
    return &asio::query(executor, asio::execution::context);
}

void closeQuietly(TlsStream& stream) {
    boost::system::error_code ignored;
    // The origin is owed nothing: reset rather than leave a TIME_WAIT entry per connection.
    stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
    stream.lowest_layer().close(ignored);
}

}  // namespace

bool idleConnectionAlive(TlsStream& stream) {
    if (!stream.lowest_layer().is_open()) return false;
    // Decrypted bytes nobody asked for: the connection is out of step.
    if (SSL_pending(stream.native_handle()) > 0) return false;
    char byte;
    // MSG_PEEK leaves any byte in the socket and MSG_DONTWAIT keeps the probe from blocking; only
    // a would-block error means the line is idle and open, and any other error counts as dead.
    ssize_t got = ::recv(stream.lowest_layer().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return false;  // the origin closed
    if (got > 0) return false;   // a close-notify or stray data waits
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

OriginPool::OriginPool(Limits limits, std::shared_ptr<const Clock> clock)
    : limits_(limits), clock_(std::move(clock)) {}

OriginPool::~OriginPool() { clear(); }

std::shared_ptr<TlsStream> OriginPool::take(const std::string& key, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    auto now = clock_->now();
    const void* loop = loopOf(executor);
    // Walks backward so the newest match is tried first; erase returns the element after the
    // removed one, and the next decrement steps to the one before it.
    for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        if (it->key != key || it->loop != loop) continue;
        auto stream = std::move(it->stream);
        bool fresh = now - it->since < limits_.idle;
        it = entries_.erase(it);
        if (fresh && idleConnectionAlive(*stream)) return stream;
        closeQuietly(*stream);
    }
    return nullptr;
}

void OriginPool::put(const std::string& key, std::shared_ptr<TlsStream> stream) {
    if (limits_.perKey == 0 || limits_.total == 0) {
        closeQuietly(*stream);
        return;
    }
    // A ceiling below the floor is ignored: the bounds are the larger of the two, so perKey 8 with
    // ceiling 128 allows 128 per key.
    const std::size_t perKeyBound = std::max(limits_.perKey, limits_.ceiling);
    const std::size_t totalBound = std::max(limits_.total, limits_.ceiling);
    std::lock_guard lock(mutex_);
    std::size_t sameKey = 0;
    for (const auto& e : entries_) sameKey += e.key == key;
    // At the per-key bound the oldest entry of this key goes, then at the total bound the oldest
    // of any key, so the new connection is always kept.
    if (sameKey >= perKeyBound) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->key != key) continue;
            closeQuietly(*it->stream);
            entries_.erase(it);
            break;
        }
    }
    if (entries_.size() >= totalBound) {
        closeQuietly(*entries_.front().stream);
        entries_.pop_front();
    }
    const void* loop = loopOf(stream->get_executor());
    entries_.push_back(Entry{key, loop, std::move(stream), clock_->now()});
}

void OriginPool::sweep() {
    std::lock_guard lock(mutex_);
    auto now = clock_->now();
    // Newest first: the floor is made of the connections most recently returned.
    std::map<std::string, std::size_t> keptPerKey;
    std::size_t kept = 0;
    std::deque<Entry> remaining;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        auto& sameKey = keptPerKey[it->key];
        // An entry is in the floor while fewer than perKey newer entries of its key, and fewer
        // than total newer entries overall, were kept; with perKey 8 the ninth newest live entry
        // of a key gets only spareIdle.
        bool floor = sameKey < limits_.perKey && kept < limits_.total;
        auto limit = floor ? limits_.idle : std::min(limits_.spareIdle, limits_.idle);
        if (now - it->since < limit && idleConnectionAlive(*it->stream)) {
            ++sameKey;
            ++kept;
            remaining.push_front(std::move(*it));
        } else {
            closeQuietly(*it->stream);
        }
    }
    entries_ = std::move(remaining);
}

void OriginPool::clear() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) closeQuietly(*e.stream);
    entries_.clear();
}

std::size_t OriginPool::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace quilvex::proxy_detail

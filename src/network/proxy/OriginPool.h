#pragma once
// Internal to the proxy: origin connections kept open between requests. A connection whose
// response ended cleanly, with keep-alive on both sides, is put back under the key of the
// route that opened it (host, address, and the rule in force: cached address, VPN flag) and
// serves the next request under that same key. A key built from newer route inputs never
// matches an older connection, so a change of route is honoured at once.
//
// How many are kept follows demand: a floor of connections per key (and in all) stays for the
// whole idle time however quiet the route is; above it, up to a ceiling, the pool keeps what a
// busy moment returned, and gives that surplus back once it has gone unused for the shorter
// spare time. Takes are newest first, so under steady demand the same connections circulate
// and the ones demand no longer reaches age at the old end.
//
// Thread-safe: every event loop of the proxy takes from and puts into one pool. A connection
// is only handed to the event loop it was opened on: its socket and timers belong to that
// loop, which must outlive every object that uses them.
#include "network/proxy/OriginConnector.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace quilvex::proxy_detail {

class OriginPool {
public:
    struct Limits {
        std::size_t perKey = 8;   // idle connections kept for one key however quiet it is
        std::size_t total = 32;   // the same floor in all
        std::chrono::milliseconds idle{20000};  // shorter than origins' own keep-alive time-outs
        // Idle connections kept under load, per key and in all: a descriptor and a TLS state
        // each, well within a desktop process's limits.
        std::size_t ceiling = 128;
        // How long a connection above the floor stays unused before it is given back.
        std::chrono::milliseconds spareIdle{3000};
    };

    OriginPool(Limits limits, std::shared_ptr<const Clock> clock);
    ~OriginPool();
    OriginPool(const OriginPool&) = delete;
    OriginPool& operator=(const OriginPool&) = delete;

    // The most recently kept connection for `key` on the event loop of `executor` that is still
    // open, or nullptr. Connections found closed by the origin, or idle past the time-out, are
    // closed and dropped on the way.
    std::shared_ptr<TlsStream> take(const std::string& key, const asio::any_io_executor& executor);
    // Keeps a connection for later (the newest is kept when the ceiling is reached; the oldest
    // goes). Closes it instead when the pool is off.
    void put(const std::string& key, std::shared_ptr<TlsStream> stream);
    // Closes the connections found dead, those idle past the time-out, and those above the floor
    // unused for the spare time.
    void sweep();
    // Closes every kept connection.
    void clear();
    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        const void* loop;
        std::shared_ptr<TlsStream> stream;
        Clock::Monotonic::time_point since;
    };

    Limits limits_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
};

// Whether a connection with no operation pending is still usable: not closed by the peer, and
// no unexpected bytes (a close-notify, stray data) waiting to be read.
bool idleConnectionAlive(TlsStream& stream);

}  // namespace quilvex::proxy_detail

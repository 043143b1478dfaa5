// The pool of kept origin connections on its own, over real loopback sockets and a manual
// clock: newest first, the ceiling under load, and the surplus given back before the floor.
#include "network/proxy/OriginPool.h"

#include "fakes/ManualClock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quilvex::proxy_detail {
namespace {

using namespace std::chrono_literals;

class OriginPoolTest : public ::testing::Test {
protected:
    // A TLS stream over a connected loopback socket (no handshake: the pool never looks inside).
    std::shared_ptr<TlsStream> connection() {
        auto stream = std::make_shared<TlsStream>(io.get_executor(), tls);
        stream->next_layer().connect(acceptor.local_endpoint());
        peers.push_back(acceptor.accept());
        return stream;
    }

    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::vector<tcp::socket> peers;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
};

TEST_F(OriginPoolTest, TakesTheNewestOfItsKeyOnItsLoop) {
    OriginPool pool({}, clock);
    auto older = connection(), newer = connection(), other = connection();
    auto* newest = newer.get();
    pool.put("a", older);
    pool.put("a", newer);
    pool.put("b", other);
    EXPECT_EQ(pool.take("a", io.get_executor()).get(), newest);

    asio::io_context elsewhere;
    EXPECT_EQ(pool.take("a", elsewhere.get_executor()), nullptr);
    EXPECT_EQ(pool.size(), 2u);
}

TEST_F(OriginPoolTest, KeepsWhatLoadReturnsUpToTheCeilingThenGivesTheSurplusBack) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;  // the connections returned, oldest first
        std::size_t afterLoad, afterSpare;
    };
    // Floor: 2 per key, 3 in all; ceiling 6.
    const Case cases[] = {
        {"one key below the floor", {"a", "a"}, 2, 2},
        {"one key above the floor", {"a", "a", "a", "a", "a"}, 5, 2},
        {"one key past the ceiling", {"a", "a", "a", "a", "a", "a", "a", "a"}, 6, 2},
        {"two keys, the floor in all", {"a", "a", "a", "b", "b", "b"}, 6, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OriginPool pool({.perKey = 2, .total = 3, .idle = 20s, .ceiling = 6, .spareIdle = 3s}, clock);
        for (const auto& key : c.keys) pool.put(key, connection());
        EXPECT_EQ(pool.size(), c.afterLoad);

        clock->advance(2s);  // still in use as far as the pool can tell
        pool.sweep();
        EXPECT_EQ(pool.size(), c.afterLoad);

        clock->advance(2s);  // past the spare time: back to the floor
        pool.sweep();
        EXPECT_EQ(pool.size(), c.afterSpare);
        if (c.keys.back() == "b") {
            EXPECT_NE(pool.take("b", io.get_executor()), nullptr);
        }

        clock->advance(20s);  // past the idle time: nothing is kept
        pool.sweep();
        EXPECT_EQ(pool.size(), 0u);
    }
}

TEST_F(OriginPoolTest, AConnectionInUseAgainIsNoLongerSurplus) {
    OriginPool pool({.perKey = 1, .total = 1, .idle = 20s, .ceiling = 4, .spareIdle = 3s}, clock);
    for (int i = 0; i < 4; ++i) pool.put("a", connection());
    clock->advance(2s);
    // Two requests come and go: those two are the newest now, and the floor is one of them.
    auto first = pool.take("a", io.get_executor());
    auto second = pool.take("a", io.get_executor());
    pool.put("a", first);
    pool.put("a", second);
    clock->advance(2s);
    pool.sweep();  // the two untouched for 4 s go; the one used 2 s ago stays
    EXPECT_EQ(pool.size(), 2u);
    clock->advance(2s);
    pool.sweep();
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.take("a", io.get_executor()).get(), second.get());
}

TEST_F(OriginPoolTest, AConnectionTheOriginClosedIsDroppedBySweep) {
    OriginPool pool({}, clock);
    pool.put("a", connection());
    pool.put("a", connection());
    peers.front().close();
    // The close has reached the kept socket once the peer's FIN is readable.
    for (int i = 0; i < 100 && pool.size() == 2; ++i) {
        pool.sweep();
        if (pool.size() == 2) std::this_thread::yield();
    }
    EXPECT_EQ(pool.size(), 1u);
}

}  // namespace
}  // namespace quilvex::proxy_detail

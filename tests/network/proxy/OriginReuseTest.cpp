// Origin connections kept between requests and the kept preflight outcome: reuse, what the
// origin is sent, dead kept connections, route changes, and the pool's bounds under load.
#include "ProxyFixture.h"

#include "fakes/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quilvex {
namespace {

using namespace proxytest;
using S = ScriptedOrigin::Session;

// Answers every request of a connection until the proxy closes it.
void keepAnswering(S& s) {
    for (;;) {
        auto request = s.readRequest();
        if (request.empty()) return;
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
}

class OriginReuseTest : public LocalHTTPSProxyTest {
protected:
    ProxySettings reuseSettings(std::uint16_t originPort) {
        auto s = settings(originPort);
        s.clock = clock;
        return s;
    }
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
};

TEST_F(OriginReuseTest, SequentialRequestsShareOneConnectionOnEveryRoute) {
    struct Case {
        const char* name;
        bool vpnUp;
        bool cached;
        int cachedConnections;  // connections the cached address sees (the preflight counts)
        int byNameConnections;
    };
    const std::vector<Case> cases = {
        {"by name", false, false, 0, 1},
        {"cached address, VPN up", true, true, 1, 0},
        {"cached address, VPN down: one preflight, then one connection", false, true, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin byName(*serviceLeaf, keepAnswering);
        ScriptedOrigin cached(*serviceLeaf, keepAnswering, "127.0.0.2", byName.port());
        state.vpnFlag.store(c.vpnUp);
        state.cachedIP.store(c.cached ? "127.0.0.2" : "");
        auto port = start(reuseSettings(byName.port()));
        ProxyClient client(port);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(client.exchange(get("/r" + std::to_string(i))).body, "ok");
        EXPECT_EQ(cached.connections(), c.cachedConnections);
        EXPECT_EQ(byName.connections(), c.byNameConnections);
        EXPECT_EQ(proxy->originHandshakes().total, 1u);
        EXPECT_EQ(byName.requests().size() + cached.requests().size(), 10u);
        proxy.reset();
    }
}

TEST_F(OriginReuseTest, ConnectionHeadersBelongToEachConnection) {
    ScriptedOrigin origin(*serviceLeaf, keepAnswering);
    auto port = start(reuseSettings(origin.port()));
    ProxyClient client(port);
    client.exchange("GET /a HTTP/1.1\r\nHost: svc.test\r\nConnection: keep-alive, X-Trace, Host\r\n"
                    "Keep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\nX-Trace: 1\r\nX-Other: 2\r\n"
                    "Cookie: a=b\r\n\r\n");
    // Host survives being named; every other header goes unchanged and in order. HTTP/1.1
    // keeps the connection without saying so.
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0], "GET /a HTTP/1.1\r\nHost: svc.test\r\nX-Other: 2\r\nCookie: a=b\r\n\r\n");

    // Without reuse the head is the same: an origin's "close" in answer would end the client's
    // connection too. The client's connection carries the next request over a new origin one.
    auto s = reuseSettings(origin.port());
    s.reuseOriginConnections = false;
    port = start(s);
    ProxyClient unkept(port);
    EXPECT_EQ(unkept.exchange(get("/b", kService, "Connection: keep-alive\r\n")).status, 200);
    EXPECT_EQ(unkept.exchange(get("/c")).status, 200);
    ASSERT_EQ(origin.requests().size(), 3u);
    EXPECT_EQ(origin.requests()[1], "GET /b HTTP/1.1\r\nHost: svc.test\r\n\r\n");
    EXPECT_EQ(origin.connections(), 3);
}

TEST_F(OriginReuseTest, ThePreflightOutcomeIsKeptForItsTimeAndDroppedOnChange) {
    ScriptedOrigin byName(*serviceLeaf, keepAnswering);
    ScriptedOrigin cached(*serviceLeaf, keepAnswering, "127.0.0.2", byName.port());
    state.cachedIP.store("127.0.0.2");
    auto port = start(reuseSettings(byName.port()));
    ProxyClient client(port);
    auto request = [&] { EXPECT_EQ(client.exchange(get("/")).body, "ok"); };
    request();
    request();
    EXPECT_EQ(cached.connections(), 2);  // one preflight, one connection for both
    clock->advance(21s);                 // the kept connection is too old; the outcome is not
    request();
    EXPECT_EQ(cached.connections(), 3);
    proxy->networkPathChanged();  // tested again
    request();
    EXPECT_EQ(cached.connections(), 5);
    clock->advance(31s);  // both too old: tested again
    request();
    EXPECT_EQ(cached.connections(), 7);
    EXPECT_EQ(byName.connections(), 0);
}

TEST_F(OriginReuseTest, AFailedPreflightIsKeptToo) {
    ScriptedOrigin byName(*serviceLeaf, keepAnswering);
    ScriptedOrigin cached(*otherLeaf, keepAnswering, "127.0.0.2", byName.port());
    state.cachedIP.store("127.0.0.2");
    auto port = start(reuseSettings(byName.port()));
    ProxyClient client(port);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.exchange(get("/")).body, "ok");
    EXPECT_EQ(cached.connections(), 1);
    EXPECT_EQ(byName.connections(), 1);
}

TEST_F(OriginReuseTest, AConnectionTheOriginClosedWhilePooledIsNotUsed) {
    // The first connection answers once and then goes, the way given; later ones stay.
    enum class Goodbye { CloseNotify, Fin, Reset };
    for (auto goodbye : {Goodbye::CloseNotify, Goodbye::Fin, Goodbye::Reset}) {
        SCOPED_TRACE(static_cast<int>(goodbye));
        std::atomic<int> sessions{0};
        std::promise<void> gone;
        ScriptedOrigin origin(*serviceLeaf, [&](S& s) {
            if (sessions++ > 0) return keepAnswering(s);
            s.readRequest();
            s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            // Only once the proxy has the connection back.
            for (int i = 0; i < 200 && proxy->pooledOriginConnections() == 0; ++i) s.pause(5ms);
            goodbye == Goodbye::CloseNotify ? s.closeNotify() : goodbye == Goodbye::Fin ? s.closeRaw() : s.reset();
            gone.set_value();
        });
        auto s = reuseSettings(origin.port());
        // An origin that says goodbye with close-notify waits for ours: the periodic sweep finds
        // it. The other goodbyes are found when the next request looks for a connection.
        s.poolSweepInterval = goodbye == Goodbye::CloseNotify ? 20ms : 1h;
        auto port = start(s);
        ProxyClient client(port);
        EXPECT_EQ(client.exchange(get("/")).body, "ok");
        gone.get_future().wait();
        // Not idempotent: a dead connection would have cost this request its answer.
        auto reply = client.exchange("POST /p HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 1\r\n\r\nx");
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(origin.connections(), 2);
        proxy.reset();
    }
}

TEST_F(OriginReuseTest, AKeptConnectionThatDiesBeforeAnswering) {
    struct Case {
        std::string request;
        int status;
        std::string proxyError;
        int connections;
    };
    const std::vector<Case> cases = {
        {get("/again"), 200, "", 2},  // idempotent: sent once more on a new connection
        {"DELETE /x HTTP/1.1\r\nHost: svc.test\r\n\r\n", 200, "", 2},
        {"POST /p HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 1\r\n\r\nx", 599, "TLS_MIDSTREAM", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::atomic<int> sessions{0};
        ScriptedOrigin origin(*serviceLeaf, [&](S& s) {
            if (sessions++ > 0) return keepAnswering(s);
            s.readRequest();
            s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            // The second request arrives just as the origin gives up on the connection.
            if (!s.readRequest().empty()) s.reset();
        });
        auto s = reuseSettings(origin.port());
        std::vector<std::string> lines;
        std::mutex linesMutex;
        s.failures = std::make_shared<FailureLog>();
        s.failures->attach([&](std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        });
        auto port = start(s);
        ProxyClient client(port);
        EXPECT_EQ(client.exchange(get("/")).body, "ok");
        auto reply = client.exchange(c.request);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (!c.proxyError.empty()) {
            EXPECT_EQ(reply.headers["x-proxy-error"], c.proxyError);
            EXPECT_TRUE(client.closedByPeer());
        }
        EXPECT_EQ(origin.connections(), c.connections);
        proxy.reset();
        // A request sent again leaves one line; a refused one has its answer instead.
        EXPECT_EQ(lines.size(), c.status == 200 ? 1u : 0u);
    }
}

TEST_F(OriginReuseTest, ARouteChangeIsHonouredAtOnce) {
    ScriptedOrigin byName(*serviceLeaf, keepAnswering);
    ScriptedOrigin first(*serviceLeaf, keepAnswering, "127.0.0.2", byName.port());
    ScriptedOrigin second(*serviceLeaf, keepAnswering, "127.0.0.3", byName.port());
    state.vpnFlag.store(true);
    state.cachedIP.store("127.0.0.2");
    auto port = start(reuseSettings(byName.port()));
    ProxyClient client(port);  // one client connection throughout
    auto request = [&] { EXPECT_EQ(client.exchange(get("/")).body, "ok"); };
    request();
    EXPECT_EQ(first.requests().size(), 1u);
    state.cachedIP.store("127.0.0.3");
    request();
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.connections(), 1);
    state.vpnFlag.store(false);  // the tunnel is down: the address is tested, then a new connection
    request();
    EXPECT_EQ(second.requests().size(), 2u);
    EXPECT_EQ(second.connections(), 3);
    state.vpnFlag.store(true);  // and up again: nothing from the time it was down
    request();
    EXPECT_EQ(second.connections(), 4);
    state.cachedIP.store("");  // no cached address: by name
    request();
    EXPECT_EQ(byName.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 3u);
}

TEST_F(OriginReuseTest, ThePoolFollowsLoadWithinItsCeilingAndGivesItBack) {
    NginxOrigin nginx(*serviceLeaf);
    auto s = reuseSettings(nginx.port());
    s.pooledPerRoute = 8;
    s.pooledTotal = 5;
    s.pooledCeiling = 12;
    s.spareKeepAlive = 3s;
    s.poolSweepInterval = 20ms;
    s.connectTimeout = 10s;
    auto port = start(s);
    { ASSERT_EQ(ProxyClient(port).exchange(get("/")).status, 200); }
    proxy->networkPathChanged();
    int before = testing::openDescriptors();

    constexpr int kClients = 200, kRequests = 2;
    std::atomic<int> ok{0}, ready{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            ProxyClient client(port);
            ++ready;
            while (ready.load() < kClients) std::this_thread::yield();
            for (int i = 0; i < kRequests; ++i) ok += client.exchange(get("/")).status == 200;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients * kRequests);
    EXPECT_LE(proxy->pooledOriginConnections(), 12u);
    EXPECT_GT(proxy->pooledOriginConnections(), 0u);

    // Waits (in real time, for the sweep's own timer) until the pool holds at most `n`.
    auto waitForPoolAtMost = [&](std::size_t n) {
        for (int i = 0; i < 200 && proxy->pooledOriginConnections() > n; ++i) std::this_thread::sleep_for(20ms);
        return proxy->pooledOriginConnections();
    };
    clock->advance(4s);  // past the spare time: what the load left above the floor goes
    EXPECT_LE(waitForPoolAtMost(5), 5u);
    EXPECT_GT(proxy->pooledOriginConnections(), 0u);

    clock->advance(21s);  // past the pool's idle time: the sweep closes what is kept
    int after = 0;
    for (int i = 0; i < 200; ++i) {
        after = testing::openDescriptors();
        if (after <= before && proxy->pooledOriginConnections() == 0) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(proxy->pooledOriginConnections(), 0u);
    EXPECT_LE(after, before);
}

}  // namespace
}  // namespace quilvex

// The proxy under real peers and hostile clients: interim answers, slow and cut responses,
// request targets, client-side time-outs and bounds, and TLS session resumption.
#include "ProxyFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace quilvex {
namespace {

using namespace proxytest;

class ProxyFaultsTest : public LocalHTTPSProxyTest {};

TEST_F(ProxyFaultsTest, ExpectContinueUploadGetsTheInterimAnswerThenTheFinalOne) {
    const std::size_t kBody = 600 * 1024;  // above the body held while the origin connects
    ScriptedOrigin origin(*serviceLeaf, [&](ScriptedOrigin::Session& s) {
        s.readHead();
        s.send("HTTP/1.1 100 Continue\r\n\r\n");
        auto body = s.readBytes(kBody);
        std::string answer = "got " + std::to_string(body.size());
        s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
    });
    auto port = start(settings(origin.port()));
    ProxyClient client(port);
    client.send("POST /upload HTTP/1.1\r\nHost: svc.test\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(kBody) + "\r\n\r\n");
    auto interim = client.read();
    ASSERT_EQ(interim.status, 100) << interim.raw;
    client.send(std::string(kBody, 'x'));
    auto reply = client.read();
    EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 200);
    EXPECT_EQ(reply.body, "got " + std::to_string(kBody));
}

TEST_F(ProxyFaultsTest, AResponseStillFlowingOutlivesTheIdleTimeOut) {
    ScriptedOrigin origin(*serviceLeaf, [](ScriptedOrigin::Session& s) {
        s.readRequest();
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
        // Each byte comes well within the time-out, the whole body well after it.
        for (int i = 0; i < 8; ++i) {
            s.pause(100ms);
            s.send("b");
        }
    });
    auto s = settings(origin.port());
    s.idleTimeout = 350ms;
    auto port = start(s);
    ProxyClient client(port);
    auto reply = client.exchange(get("/slow"));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "bbbbbbbb");
}

// A body the origin cuts must reach the client visibly incomplete, never as a whole answer.
TEST_F(ProxyFaultsTest, CutBodiesDoNotPassAsComplete) {
    struct Case {
        const char* name;
        std::string response;
        bool reset;
    };
    const std::vector<Case> cases = {
        {"chunked, close-notify", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false},
        {"chunked, reset", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
        {"length, close-notify", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", false},
    };
    for (const auto& c : cases) {
        ScriptedOrigin origin(*serviceLeaf, [&](ScriptedOrigin::Session& s) {
            s.readRequest();
            s.send(c.response);
            c.reset ? s.reset() : s.closeNotify();
        });
        auto port = start(settings(origin.port()));
        ProxyClient client(port);
        auto reply = client.exchange(get("/cut"));
        EXPECT_TRUE(reply.closed || client.closedByPeer()) << c.name << ": " << reply.raw;
        // Either the failure is marked, or the body is short: no last chunk was made up and no
        // length was met.
        if (reply.status != 599) {
            EXPECT_EQ(reply.status, 200) << c.name;
            EXPECT_FALSE(reply.raw.ends_with("0\r\n\r\n")) << c.name << ": " << reply.raw;
            EXPECT_NE(reply.raw.find("hello"), std::string::npos) << c.name << ": " << reply.raw;
        }
        proxy.reset();
    }
}

TEST_F(ProxyFaultsTest, OnlyOriginFormTargetsReachTheOrigin) {
    ScriptedOrigin origin(*serviceLeaf, [](ScriptedOrigin::Session& s) {
        s.readRequest();
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    auto port = start(settings(origin.port()));
    struct Case {
        std::string requestLine;
        std::string host;
        int status;               // 0: closed without an answer
        std::string forwardedAs;  // the origin's request line; empty: nothing forwarded
    };
    const std::vector<Case> cases = {
        {"GET http://evil.test/x HTTP/1.1", kService, 400, ""},
        {"GET https://svc.test@evil.test/x HTTP/1.1", kService, 400, ""},
        {"GET * HTTP/1.1", kService, 400, ""},
        {"GET svc.test:443 HTTP/1.1", kService, 400, ""},
        {"GET http://svc.test/x?q=1 HTTP/1.1", kService, 200, "GET /x?q=1 HTTP/1.1"},
        {"GET HTTP://SVC.TEST HTTP/1.1", kService, 200, "GET / HTTP/1.1"},
        {"GET /a HTTP/1.1", "SVC.Test", 200, "GET /a HTTP/1.1"},
        {"GET /a HTTP/1.1", "evil.test/.pay.test", 0, ""},
        {"GET /a HTTP/1.1", "evil.test@www.pay.test", 0, ""},
    };
    std::size_t forwarded = 0;
    for (const auto& c : cases) {
        ProxyClient client(port);
        auto reply = client.exchange(c.requestLine + "\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(reply.status, c.status) << c.requestLine << " / " << c.host << ": " << reply.raw;
        if (c.forwardedAs.empty()) continue;
        ASSERT_TRUE(origin.waitForRequests(++forwarded));
        EXPECT_TRUE(origin.requests().back().starts_with(c.forwardedAs + "\r\n")) << origin.requests().back();
    }
    EXPECT_EQ(origin.requests().size(), forwarded);
}

TEST_F(ProxyFaultsTest, ClientConnectionsAreTimedOutAndBounded) {
    auto s = settings(testing::freePort());
    s.requestHeadTimeout = 300ms;
    s.keepAliveTimeout = 300ms;
    s.maxClientConnections = 4;
    auto port = start(s);
    auto waitClosed = [](ProxyClient& c) {
        for (int i = 0; i < 20; ++i)
            if (c.closedByPeer()) return true;
        return false;
    };
    {
        // A head sent in part, and a keep-alive connection left idle, are both closed.
        ProxyClient slow(port);
        slow.send("GET /healthcheck HTTP/1.1\r\nX-A: ");
        ProxyClient idle(port);
        EXPECT_EQ(idle.exchange("GET /healthcheck HTTP/1.1\r\n\r\n").body, "OK");
        EXPECT_TRUE(waitClosed(slow));
        EXPECT_TRUE(waitClosed(idle));
    }
    // Past the bound the longest-idle connection makes room; the newest is served.
    s.requestHeadTimeout = 10s;
    s.keepAliveTimeout = 10s;
    start(s);
    port = state.proxyPort.load();
    std::vector<std::unique_ptr<ProxyClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<ProxyClient>(port));
        held.back()->send("GET /health");
        std::this_thread::sleep_for(20ms);  // accepted in this order
    }
    ProxyClient late(port);
    EXPECT_EQ(late.exchange("GET /healthcheck HTTP/1.1\r\n\r\n").body, "OK");
    EXPECT_TRUE(waitClosed(*held.front()));
    EXPECT_FALSE(held.back()->closedByPeer());
}

// A trailer field of 64 KiB made Beast throw inside the event loop, which ended the process.
TEST_F(ProxyFaultsTest, OversizedTrailersAndHeadsAreRefusedAndTheProxyGoesOn) {
    auto port = start(settings(testing::freePort()));
    const std::vector<std::string> requests = {
        "POST /healthcheck HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " +
            std::string(65534, 'a') + "\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
            std::string(70000, 'a') + "\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: svc.test\r\nX: " + std::string(40000, 'a') + "\r\n\r\n",
    };
    for (const auto& r : requests) {
        ProxyClient client(port);
        try {
            client.send(r);
        } catch (const std::exception&) {
            // Refused before the request was all written: the proxy closed on it, which is a drop.
            continue;
        }
        auto reply = client.read();
        // Refused, dropped, or (the body not being needed) answered: never the end of the process.
        EXPECT_TRUE(reply.status == 0 || reply.status == 200 || reply.status == 400 || reply.status == 431 ||
                    reply.status == 599)
            << reply.raw.substr(0, 100);
    }
    ProxyClient after(port);
    EXPECT_EQ(after.exchange("GET /healthcheck HTTP/1.1\r\n\r\n").body, "OK");
}

TEST_F(ProxyFaultsTest, HealthCheckDoesNotHoldTheCallersThread) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto s = settings(testing::freePort());
    s.resolverHealthCheck = [released] { released.wait(); };
    start(s);
    std::promise<void> done;
    auto start = std::chrono::steady_clock::now();
    proxy->runHealthChecks([&] { done.set_value(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // returned while the check waits
    auto finished = done.get_future();
    EXPECT_EQ(finished.wait_for(0ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

TEST_F(ProxyFaultsTest, SessionsResumePerHostAndAreDroppedWhenTheServerChanges) {
    auto originPort = testing::freePort();
    auto s = settings(originPort);
    s.reuseOriginConnections = false;  // a new connection, hence a handshake, per request
    auto port = start(s);
    auto request = [&] { return ProxyClient(port).exchange(get("/")).status; };
    {
        NginxOrigin tls12(*serviceLeaf, "  ssl_protocols TLSv1.2;\n  ssl_session_cache shared:s:1m;\n", originPort);
        EXPECT_EQ(request(), 200);
        EXPECT_EQ(request(), 200);
        EXPECT_EQ(proxy->originHandshakes().resumed, 1u);
    }
    {
        // The server now speaks TLS 1.3 only: the kept 1.2 session may cost one failed
        // request, never more.
        NginxOrigin tls13(*serviceLeaf, "  ssl_protocols TLSv1.3;\n", originPort);
        int first = request();
        EXPECT_TRUE(first == 200 || first == 599) << first;
        EXPECT_EQ(request(), 200);
    }
    {
        // A certificate that no longer verifies: refused, and nothing is kept from it.
        NginxOrigin foreign(*otherLeaf, "  ssl_protocols TLSv1.2;\n", originPort);
        auto before = proxy->originHandshakes();
        EXPECT_EQ(request(), 599);
        EXPECT_EQ(request(), 599);
        EXPECT_EQ(proxy->originHandshakes().resumed, before.resumed);
    }
    {
        NginxOrigin back(*serviceLeaf, "  ssl_protocols TLSv1.2;\n", originPort);
        EXPECT_EQ(request(), 200);
    }
}

}  // namespace
}  // namespace quilvex

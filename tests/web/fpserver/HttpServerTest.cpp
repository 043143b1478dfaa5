/*
 * Tests HttpServer, which serves an HttpRouter over loopback. start() returns nullopt on success
 * or an error whose domain is "HttpServer". port() is 0 before a successful start and after
 * stop(). Options.port 0 lets the system choose a free port, and Options.bodyLimit caps request
 * bodies. The echo router's replies show which method, parameter, query and body reached the
 * handler.
 */
#include "network/http/HttpServer.h"

#include "HttpTestClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace quilvex {
namespace {

using testing::httpGet;
using testing::httpRequest;

// Echoes "<method> <word> q=<query> body=<body>"; when calls is given, it counts handler runs so
// tests can see that each request reached the router.
HttpRouter echoRouter(std::atomic<int>* calls = nullptr) {
    HttpRouter router;
    router.add("/echo/:word", [calls](const HttpRequest& r) {
        if (calls) ++*calls;
        return HttpResponse::ok("text/plain", r.method + " " + *r.param("word") + " q=" + r.query +
                                                  " body=" + r.body);
    });
    // A handler that throws must produce a 500 while the server keeps serving.
    router.add("/throw", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom"); });
    return router;
}

TEST(HttpServer, ServesRoutesOnLoopbackWithASystemChosenPort) {
    HttpServer server(echoRouter());
    EXPECT_EQ(server.port(), 0);
    ASSERT_EQ(server.start(), std::nullopt);
    ASSERT_NE(server.port(), 0);
    // Traced: method GET, word "hi", query "x=1", empty body give "GET hi q=x=1 body=".
    auto reply = httpGet(server.port(), "/echo/hi?x=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/plain");
    EXPECT_EQ(reply.body, "GET hi q=x=1 body=");
    EXPECT_EQ(httpRequest(server.port(), "POST", "/echo/p", "data").body, "POST p q= body=data");
    EXPECT_EQ(httpGet(server.port(), "/nothing").status, 404);
    auto where = testing::listenAddresses(server.port());
    EXPECT_TRUE(where.loopback);
    EXPECT_FALSE(where.other);
}

TEST(HttpServer, KeepsConnectionsAliveAndSurvivesAFailingHandler) {
    std::atomic<int> calls{0};
    HttpServer server(echoRouter(&calls));
    ASSERT_EQ(server.start(), std::nullopt);
    // Three GETs over one connection; the call count of 3 shows each one reached the handler.
    auto replies = testing::httpGetKeepAlive(server.port(), "/echo/again", 3);
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) EXPECT_EQ(r.status, 200);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(httpGet(server.port(), "/throw").status, 500);
    EXPECT_EQ(httpGet(server.port(), "/echo/still-here").status, 200);
}

TEST(HttpServer, RefusesOversizedBodies) {
    HttpServer::Options options;
    options.bodyLimit = 16;
    HttpServer server(echoRouter(), options);
    ASSERT_EQ(server.start(), std::nullopt);
    // With bodyLimit 16, a 64-byte body is refused with 413; the 5-byte "small" passes.
    EXPECT_EQ(httpRequest(server.port(), "POST", "/echo/x", std::string(64, 'a')).status, 413);
    EXPECT_EQ(httpRequest(server.port(), "POST", "/echo/x", "small").status, 200);
}

TEST(HttpServer, ReportsABindFailure) {
    // Occupy a port, then ask for exactly that one.
    boost::asio::io_context ioc;
    // Binding port 0 lets the system pick a free port, which this acceptor then holds for the
    // whole test.
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    HttpServer::Options options;
    options.port = taken.local_endpoint().port();
    HttpServer server(echoRouter(), options);
    auto error = server.start();
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->domain, "HttpServer");
    EXPECT_EQ(server.port(), 0);
    server.stop();  // harmless after a failed start
}

TEST(HttpServer, StopClosesTheListenerAndStartsOnlyOnce) {
    HttpServer server(echoRouter());
    ASSERT_EQ(server.start(), std::nullopt);
    auto port = server.port();
    // A second start() on a running server is an error, not a restart.
    EXPECT_NE(server.start(), std::nullopt);
    server.stop();
    EXPECT_EQ(server.port(), 0);
    // The saved port now refuses connections, giving status 0.
    EXPECT_EQ(httpGet(port, "/echo/x").status, 0);  // refused
    server.stop();
}

}  // namespace
}  // namespace quilvex

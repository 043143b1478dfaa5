// The libcurl session under the scheme handler and host discovery: kept-alive connections,
// repeated header fields, bodies, trust, and completions that run exactly once.
#include "WebTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using namespace quilvex::testing;

class UrlSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = new TestCA; }
    static void TearDownTestSuite() { delete ca; }
    std::unique_ptr<UrlSession> trusting() {
        UrlSessionSettings s;
        s.extraCAFiles = {ca->caFile()};
        s.additionalHeaders = {{"Accept-Encoding", "identity"}, {"X-Extra", "default"}};
        return std::make_unique<UrlSession>(std::move(s));
    }
    static inline TestCA* ca = nullptr;
};

TEST_F(UrlSessionTest, ConnectionsAreKeptAliveAndRepeatedFieldsKept) {
    LoopbackHttpsServer server(*ca, [](const std::string&) {
        return httpAnswer(200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "ok");
    });
    auto session = trusting();
    for (int i = 0; i < 3; ++i) {
        WebRequest r = WebRequest::page(server.url("/n" + std::to_string(i)));
        r.headers = {{"X-Extra", "mine"}};
        auto result = session->send(r);
        ASSERT_TRUE(result.response) << result.error->message;
        EXPECT_EQ(result.response->body, "ok");
        HeaderFields cookies;
        for (const auto& f : result.response->headers)
            if (f.first == "Set-Cookie") cookies.push_back(f);
        EXPECT_EQ(cookies.size(), 2u);
    }
    EXPECT_EQ(server.connections(), 1) << "one kept-alive connection for all three";
    auto request = server.requests().at(0);
    EXPECT_NE(request.find("X-Extra: mine\r\n"), std::string::npos);
    EXPECT_EQ(request.find("X-Extra: default"), std::string::npos) << "the request's own field wins";
    EXPECT_NE(request.find("Accept-Encoding: identity\r\n"), std::string::npos);
}

TEST_F(UrlSessionTest, BodiesForAnyMethodAndNoHeaderInjection) {
    LoopbackHttpsServer server(*ca, [](const std::string&) { return httpAnswer(204, {}, ""); });
    auto session = trusting();
    WebRequest r = WebRequest::page(server.url("/put"));
    r.method = "PUT";
    r.body = "payload";
    r.headers = {{"X-Evil", "a\r\nInjected: yes"}};
    auto result = session->send(r);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 204);
    auto request = server.requests().at(0);
    EXPECT_TRUE(request.starts_with("PUT /put HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(request.ends_with("\r\n\r\npayload")) << request;
    EXPECT_EQ(request.find("Injected"), std::string::npos);
    EXPECT_EQ(request.find("Expect:"), std::string::npos);
}

TEST_F(UrlSessionTest, AnUntrustedServerIsATransportError) {
    LoopbackHttpsServer server(*ca, [](const std::string&) { return httpAnswer(200, {}, "ok"); });
    UrlSession plain;
    auto result = plain.send(WebRequest::page(server.url("/")));
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->domain, kUrlSessionErrorDomain);
}

TEST_F(UrlSessionTest, CancelEndsATaskOnceWithTheCancelledError) {
    std::promise<void> requestSeen;
    std::atomic<bool> release{false};
    LoopbackHttpsServer server(*ca, [&](const std::string&) {
        requestSeen.set_value();
        while (!release) std::this_thread::sleep_for(1ms);
        return httpAnswer(200, {}, "late");
    });
    auto session = trusting();
    std::atomic<int> calls{0};
    std::promise<UrlResult> done;
    auto task = session->dataTask(WebRequest::page(server.url("/slow")), [&](UrlResult r) {
        if (++calls == 1) done.set_value(std::move(r));
    });
    task->resume();
    requestSeen.get_future().wait();
    task->cancel();
    task->cancel();
    auto result = done.get_future().get();
    release = true;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kURLErrorCancelled);
    session.reset();
    EXPECT_EQ(calls.load(), 1);

    // A task never resumed ends with the session, once.
    auto other = std::make_unique<UrlSession>();
    int ended = 0;
    auto idle = other->dataTask(WebRequest::page(server.url("/never")), [&](UrlResult r) {
        ++ended;
        EXPECT_EQ(r.error->code, kURLErrorCancelled);
    });
    idle->cancel();
    other.reset();
    EXPECT_EQ(ended, 1);
}

TEST_F(UrlSessionTest, TheSessionMayBeDroppedInsideItsOwnCompletion) {
    LoopbackHttpsServer server(*ca, [](const std::string&) { return httpAnswer(200, {}, "ok"); });
    auto owner = std::make_shared<std::unique_ptr<UrlSession>>(trusting());
    std::promise<int> done;
    auto task = (*owner)->dataTask(WebRequest::page(server.url("/")), [owner, &done](UrlResult r) {
        owner->reset();  // the session's own thread ends it
        done.set_value(r.response ? r.response->statusCode : -1);
    });
    task->resume();
    EXPECT_EQ(done.get_future().get(), 200);
}

}  // namespace
}  // namespace quilvex

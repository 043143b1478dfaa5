// The libcurl session under the scheme handler and host discovery: kept-alive connections,
// repeated header fields, bodies, trust, and completions that run exactly once.
#include "WebTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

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

// A plain HTTP server on loopback for one connection: it reads the request head, then sends
// a response whose 8 body bytes come one at a time `gap` apart, stopping after `bytes` of them
// (and holding the connection until the test ends).
class TricklingServer {
public:
    TricklingServer(std::chrono::milliseconds gap, int bytes) : thread_([this, gap, bytes] {
        int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) return;
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, std::size_t(n));
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n";
        (void)!::write(fd, head.data(), head.size());
        for (int i = 0; i < bytes && !stop_.load(); ++i) {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, gap, [this] { return stop_.load(); })) break;
            (void)!::write(fd, "x", 1);
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_.load(); });
        ::close(fd);
    }) {}
    ~TricklingServer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

private:
    struct Listener {
        Listener() {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
            ::listen(fd_, 4);
            port_ = ntohs(addr.sin_port);
        }
        ~Listener() { ::close(fd_); }
        int fd() const { return fd_; }
        std::uint16_t port() const { return port_; }
        int fd_ = -1;
        std::uint16_t port_ = 0;
    };
    Listener listener_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The time-out counts from the last byte that moved, not from the start: a transfer that
// keeps moving outlasts it, one that stops fails.
TEST_F(UrlSessionTest, TheTimeOutIsAnIdleTimeOut) {
    UrlSession session;
    {
        TricklingServer slow(250ms, 8);  // about 2 s in all, never 1 s without a byte
        WebRequest r = WebRequest::page(slow.url());
        r.timeout = 1s;
        auto result = session.send(r);
        ASSERT_TRUE(result.response) << result.error->message;
        EXPECT_EQ(result.response->body, "xxxxxxxx");
    }
    {
        TricklingServer stalled(50ms, 2);  // two bytes, then nothing
        WebRequest r = WebRequest::page(stalled.url());
        r.timeout = 1s;
        auto result = session.send(r);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, 28) << result.error->message;  // CURLE_OPERATION_TIMEDOUT
    }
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

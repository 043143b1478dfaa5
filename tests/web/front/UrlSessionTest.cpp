// The libcurl session under the scheme handler and host discovery: kept-alive connections,
// repeated header fields, bodies, trust, and completions that run exactly once.
#include "WebTestSupport.h"

#include "fakes/LoopbackListener.h"
#include "fakes/ManualClock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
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

// A plain HTTP server on loopback for one request, whose answer the test sends piece by piece.
// Each piece is sent once the client has taken in everything before it: the client is in this
// process, so its end of the connection is found among our descriptors and its unread byte
// count read. The test then knows what the client has seen before it moves the clock on.
class SteppedServer {
public:
    ~SteppedServer() {
        if (conn_ >= 0) ::close(conn_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

    // Accepts the client and reads its request head.
    void acceptRequest() {
        conn_ = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn_, 0);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto n = ::read(conn_, buf, sizeof buf);
            ASSERT_GT(n, 0);
            request.append(buf, std::size_t(n));
        }
        clientEnd_ = findClientEnd();
        ASSERT_GE(clientEnd_, 0) << "the client's end of the connection is not among our descriptors";
    }
    // Sends `piece` and returns once the client has read it (or 20 s passed).
    bool sendAndWaitUntilRead(const std::string& piece) {
        if (::write(conn_, piece.data(), piece.size()) != ssize_t(piece.size())) return false;
        auto end = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            int unread = -1;
            if (::ioctl(clientEnd_, FIONREAD, &unread) != 0) return false;
            if (unread == 0) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);  // waiting for the client's thread, not for time
        }
    }

private:
    // The socket of this process whose local address is the peer of our accepted connection.
    int findClientEnd() const {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(conn_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return -1;
        int found = -1;
        while (dirent* e = ::readdir(dir)) {
            int fd = std::atoi(e->d_name);
            struct stat st {};
            if (e->d_name[0] == '.' || fd == conn_ || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            sockaddr_in local{};
            socklen_t l = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) == 0 && local.sin_family == AF_INET &&
                local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr) {
                found = fd;
                break;
            }
        }
        ::closedir(dir);
        return found;
    }

    LoopbackListener listener_;
    int conn_ = -1, clientEnd_ = -1;
};

// The time-out counts from the last byte that moved, not from the start: a transfer that
// keeps moving outlasts it many times over, one that stops (before or after its head) fails.
// Time is the session's injected clock; the clock moves only after the client has read what
// was sent, so no idle spell is longer than the test says, however loaded the machine.
TEST_F(UrlSessionTest, TheTimeOutIsAnIdleTimeOut) {
    auto clock = std::make_shared<testing::ManualClock>();
    UrlSessionSettings settings;
    settings.clock = clock;
    UrlSession session(std::move(settings));
    auto start = [&](const SteppedServer& server) {
        WebRequest r = WebRequest::page(server.url());
        r.timeout = 30s;
        auto done = std::make_shared<std::promise<UrlResult>>();
        session.dataTask(r, [done](UrlResult result) { done->set_value(std::move(result)); })->resume();
        return done->get_future();
    };
    {
        SteppedServer slow;
        auto result = start(slow);
        slow.acceptRequest();
        ASSERT_TRUE(slow.sendAndWaitUntilRead("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"));
        clock->advance(20s);
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(slow.sendAndWaitUntilRead("x"));
            clock->advance(20s);  // 140 s in all, never 30 s without a byte
        }
        auto r = result.get();
        ASSERT_TRUE(r.response) << r.error->message;
        EXPECT_EQ(r.response->body, "xxxxxx");
    }
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent before the answer stops
    };
    for (const auto& c : std::vector<Case>{
             {"no answer at all", {}},
             {"stopped inside the body", {"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", "xx"}},
         }) {
        SteppedServer stalled;
        auto result = start(stalled);
        stalled.acceptRequest();
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(stalled.sendAndWaitUntilRead(piece)) << c.what;
            clock->advance(20s);
        }
        clock->advance(30s);
        // The session looks about once a second while nothing moves.
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << c.what;
        auto r = result.get();
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_EQ(r.error->code, 28) << c.what << ": " << r.error->message;  // CURLE_OPERATION_TIMEDOUT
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

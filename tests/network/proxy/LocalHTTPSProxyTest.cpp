// The proxy against real peers on loopback: nginx with a CA made at test time, and scripted TLS
// origins for the routes and faults nginx will not produce.
#include "ProxyFixture.h"

#include "network/proxy/LocalHTTPSProxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using namespace proxytest;

// Extra nginx locations: /json answers with a JSON body holding an https redirect field, /found
// with a 302 whose target carries a redirect_to parameter, /moved with a 301, and /close with a
// 200 sent with keep-alive off, so nginx closes after answering. The tests below expect each
// route's exact answer.
const std::string kNginxLocations = R"(
  location = /json { default_type application/json; return 200 '{"result":"success","redirect":"https://svc.test/next"}'; }
  location = /found { return 302 "https://svc.test/login?redirect_to=%2Fhome&lang=en"; }
  location = /moved { return 301 https://svc.test/elsewhere; }
  location = /close { keepalive_timeout 0; return 200 "bye"; }
)";

// All three exchanges run on one ProxyClient, in order, so one connection covers relay, reuse and
// then closure. Verification succeeds only because settings() carries the test CA in
// originCAFiles; the next test clears it.
TEST_F(LocalHTTPSProxyTest, RelaysFromNginxVerifiedByTheDeploymentCA) {
    NginxOrigin nginx(*serviceLeaf, kNginxLocations);
    auto port = start(settings(nginx.port()));
    ProxyClient client(port);
    auto reply = client.exchange(get("/"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello from nginx");
    // Keep-alive: the same client connection carries the next request.
    reply = client.exchange(get("/index.html"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello from nginx");
    // The origin says close: so does the proxy.
    reply = client.exchange(get("/close"));
    EXPECT_EQ(reply.body, "bye");
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(LocalHTTPSProxyTest, WithoutTheCATheOriginIsNotTrusted) {
    NginxOrigin nginx(*serviceLeaf);
    auto s = settings(nginx.port());
    // With no CA files the nginx certificate cannot be verified. The client is expected to get a
    // 599 tagged TLS_MIDSTREAM rather than a silent close.
    s.originCAFiles.clear();
    auto port = start(s);
    ProxyClient client(port);
    auto reply = client.exchange(get("/"));
    EXPECT_EQ(reply.status, 599);
    EXPECT_EQ(reply.headers["x-proxy-error"], "TLS_MIDSTREAM");
}

// Each route gets its own client, because the 302 case ends with the proxy closing the connection.
TEST_F(LocalHTTPSProxyTest, NginxRewritesAreApplied) {
    NginxOrigin nginx(*serviceLeaf, kNginxLocations);
    auto port = start(settings(nginx.port()));
    {
        ProxyClient client(port);
        auto reply = client.exchange(get("/json"));
        // Only the scheme of the redirect value changes, from https to qlvxs. Content-Length is
        // compared with the body actually received, so the header must describe the rewritten
        // body.
        EXPECT_EQ(reply.body, R"({"result":"success","redirect":"qlvxs://svc.test/next"})");
        EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
    }
    {
        ProxyClient client(port);
        // The 302 is turned into a 200 HTML page that sets window.location to the qlvxs form of
        // the target. The expected URL no longer has the redirect_to parameter but keeps lang=en,
        // and the proxy closes afterwards.
        auto reply = client.exchange(get("/found"));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body,
                  "<html><body><script>window.location.href='qlvxs://svc.test/login?lang=en';</script></body></html>");
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        ProxyClient client(port);
        // Unlike the 302, a 301 is passed through as it is, with its https Location unchanged.
        auto reply = client.exchange(get("/moved"));
        EXPECT_EQ(reply.status, 301);
        EXPECT_EQ(reply.headers["location"], "https://svc.test/elsewhere");
    }
}

// Nothing listens on the free port, so these answers can only come from the proxy itself. The
// request has no Host header, and two exchanges on one connection show that it stays open. A query
// string makes the target differ, and that connection is closed with nothing written (status 0).
TEST_F(LocalHTTPSProxyTest, HealthCheckIsAnsweredLocallyForTheExactUriOnly) {
    auto port = start(settings(testing::freePort()));
    ProxyClient client(port);
    for (int i = 0; i < 2; ++i) {
        auto reply = client.exchange("GET /healthcheck HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "OK");
        EXPECT_EQ(reply.headers["content-type"], "text/plain");
    }
    ProxyClient other(port);
    auto reply = other.exchange("GET /healthcheck?x=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.closed);
}

TEST_F(LocalHTTPSProxyTest, HostsOutsideTheAllowListAreClosedWithoutAnswer) {
    ScriptedOrigin origin(*serviceLeaf, [](ScriptedOrigin::Session& s) { s.readRequest(); });
    auto port = start(settings(origin.port()));
    for (const char* host : {"evil.test", "evilpay.test", "svc.test:443"}) {
        ProxyClient client(port);
        auto reply = client.exchange(get("/", host));
        EXPECT_EQ(reply.status, 0) << host;
        EXPECT_TRUE(reply.closed) << host;
    }
    EXPECT_EQ(origin.connections(), 0);
}

// Nothing listens on the free port, so the connect fails. The proxy answers once with 599
// CONN_FAILED, an empty body and Connection: close, then closes.
TEST_F(LocalHTTPSProxyTest, UnreachableOriginGetsOneConnFailedAnswer) {
    auto port = start(settings(testing::freePort()));
    ProxyClient client(port);
    auto reply = client.exchange(get("/"));
    EXPECT_EQ(reply.status, 599);
    EXPECT_EQ(reply.headers["x-proxy-error"], "CONN_FAILED");
    EXPECT_EQ(reply.headers["connection"], "close");
    EXPECT_EQ(reply.headers["content-length"], "0");
    EXPECT_TRUE(client.closedByPeer());
}

// A listener whose accept queue is full: the kernel drops further SYNs, so connects hang.
class StuckListener {
public:
    // The socket listens with backlog 0 and never accepts. Three nonblocking connects then fill
    // its queue, so later SYNs to port_ get no answer and those connects stay pending.
    StuckListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // Binding to port 0 let the kernel choose the port; getsockname wrote it back into `a`,
        // which the fillers below then use as their destination.
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 3; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~StuckListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

    // Frees the accept queue: the fillers go (those still waiting stop trying) and the one
    // queued is taken and closed, so the next SYN that arrives gets in.
    void makeRoom() {
        // The order matters. Closing the fillers first stops those still waiting from retrying
        // into the freed slot. Accepting and closing the queued one then leaves room for the next
        // SYN retry, the proxy's.
        for (int c : fillers_) ::close(c);
        fillers_.clear();
        if (int queued = acceptWithin(1000); queued >= 0) ::close(queued);
    }
    // The next connection accepted within `ms` milliseconds, or -1.
    int acceptWithin(int ms) {
        // poll returning 1 means a connection is ready, so accept does not block. On a timeout or
        // error, -1 is returned and nothing is accepted.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1 ? ::accept(fd_, nullptr, nullptr) : -1;
    }

private:
    int fd_;
    std::uint16_t port_;
    // Filler descriptors, closed either by makeRoom or by the destructor.
    std::vector<int> fillers_;
};

// Both routes hit the same stuck port, so each route's own connect timer is measured.
// connectTimeout is 300 ms, and the CONN_FAILED answer must arrive no sooner than that and well
// before 3 s.
TEST_F(LocalHTTPSProxyTest, ConnectThatHangsEndsWithConnFailedAtTheConnectTimeOut) {
    StuckListener stuck;
    // Straight to the cached address (VPN up), and by name (the host table's address).
    for (bool viaCachedAddress : {true, false}) {
        SCOPED_TRACE(viaCachedAddress ? "cached address" : "by name");
        state.vpnFlag.store(viaCachedAddress);
        state.cachedIP.store(viaCachedAddress ? "127.0.0.1" : "");
        auto s = settings(stuck.port());
        s.connectTimeout = 300ms;
        auto port = start(s);
        ProxyClient client(port);
        auto began = std::chrono::steady_clock::now();
        auto reply = client.exchange(get("/"));
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(reply.headers["x-proxy-error"], "CONN_FAILED");
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 3s);  // the time-out, not the client's own 5 s safety limit
    }
}

// Loopback connects towards `port` whose SYN went unanswered so far (state SYN_SENT).
int connectsWaitingFor(std::uint16_t port) {
    // /proc/net/tcp lists IPv4 sockets one per line after a header row, which the first getline
    // skips. Its fields are slot, local addr:port, remote addr:port (in hex) and state (in hex).
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int waiting = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = remote.find(':');
        // The remote port is parsed as hex: for "0100007F:1F90", 0x1F90 gives 8080. The count
        // includes any fillers still waiting, not only the proxy's connect.
        if (state == "02" && colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port)
            ++waiting;
    }
    return waiting;
}

TEST_F(LocalHTTPSProxyTest, AConnectThatHasToWaitGoesOnWhenTheOriginAccepts) {
    // Most connects on loopback finish inside connect() itself; this one's SYN is dropped (a full
    // accept queue) and only the kernel's retry gets in, once the origin made room.
    for (bool viaCachedAddress : {true, false}) {
        SCOPED_TRACE(viaCachedAddress ? "cached address" : "by name");
        StuckListener stuck;
        state.vpnFlag.store(viaCachedAddress);
        state.cachedIP.store(viaCachedAddress ? "127.0.0.1" : "");
        auto s = settings(stuck.port());
        s.connectTimeout = 5s;
        auto port = start(s);
        // This baseline is the fillers still in SYN_SENT. The proxy's connect shows up as one
        // more.
        int fillersWaiting = connectsWaitingFor(stuck.port());
        // The exchange runs on its own thread, so this thread can watch the kernel table and make
        // room while the client blocks.
        auto reply = std::async(std::launch::async, [port] { return ProxyClient(port).exchange(get("/")); });
        auto giveUp = std::chrono::steady_clock::now() + 3s;
        // Checks every 5 ms for up to 3 s for an extra SYN_SENT entry, which proves the proxy's
        // connect did not complete at once.
        while (connectsWaitingFor(stuck.port()) <= fillersWaiting && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(connectsWaitingFor(stuck.port()), fillersWaiting) << "the proxy's connect never waited";
        // Only now does the queue get a free slot. The 4 s accept window leaves time for the
        // kernel to retry the proxy's dropped SYN.
        stuck.makeRoom();
        int origin = stuck.acceptWithin(4000);
        ASSERT_GE(origin, 0) << "the proxy gave its connect up";
        pollfd p{origin, POLLIN, 0};
        unsigned char first = 0;
        // If the proxy writes nothing within 3 s, `first` stays 0 and the expectation below fails.
        if (::poll(&p, 1, 3000) == 1) {
            ASSERT_EQ(::recv(origin, &first, 1, 0), 1);
        }
        EXPECT_EQ(first, 0x16);  // a TLS handshake record: the connect was finished and used
        ::close(origin);
        // get() waits for the client thread. The origin was closed without an answer, so the reply
        // itself is not checked.
        reply.get();
    }
}

// Route choice: an origin "by name" on 127.0.0.1 and the cached address on 127.0.0.2, same port.
struct Routes {
    // An empty read means the peer closed without a request, as after a preflight, so nothing is
    // sent.
    static void answer(ScriptedOrigin::Session& s) {
        if (s.readRequest().empty()) return;
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
};

// The cached origin shares byName's port, so only the address differs. It serves otherLeaf, a
// certificate that fails for svc.test, so the preflight is rejected and the request goes by name.
TEST_F(LocalHTTPSProxyTest, CachedAddressWithAForeignCertificateFallsBackByName) {
    ScriptedOrigin byName(*serviceLeaf, Routes::answer);
    ScriptedOrigin cached(*otherLeaf, Routes::answer, "127.0.0.2", byName.port());
    state.cachedIP.store("127.0.0.2");
    auto port = start(settings(byName.port()));
    ProxyClient client(port);
    auto reply = client.exchange(get("/"));
    EXPECT_EQ(reply.body, "ok");
    EXPECT_EQ(cached.connections(), 1);  // the preflight only
    EXPECT_EQ(cached.requests().size(), 0u);
    EXPECT_EQ(byName.requests().size(), 1u);
}

// Here the cached address serves the right certificate. After the preflight, the request uses that
// address and byName sees nothing.
TEST_F(LocalHTTPSProxyTest, CachedAddressThatPassesThePreflightIsUsed) {
    ScriptedOrigin byName(*serviceLeaf, Routes::answer);
    ScriptedOrigin cached(*serviceLeaf, Routes::answer, "127.0.0.2", byName.port());
    state.cachedIP.store("127.0.0.2");
    auto port = start(settings(byName.port()));
    ProxyClient client(port);
    EXPECT_EQ(client.exchange(get("/")).body, "ok");
    EXPECT_EQ(cached.connections(), 2);  // preflight, then the request
    EXPECT_EQ(cached.requests().size(), 1u);
    EXPECT_EQ(byName.connections(), 0);
    // Other allowed hosts never use the cached address.
    EXPECT_EQ(client.exchange(get("/", "www.pay.test")).status, 599);  // certificate is for svc.test
    EXPECT_EQ(byName.connections(), 1);
}

// The acceptor never accepts, and io is never run. The kernel still completes TCP, but the
// preflight handshake stalls until monitorTimeout (200 ms) and then falls back by name; an elapsed
// time of at least 200 ms shows it waited.
TEST_F(LocalHTTPSProxyTest, PreflightThatNeverHandshakesFallsBackAfterTheMonitorTimeOut) {
    ScriptedOrigin byName(*serviceLeaf, Routes::answer);
    // Accepts TCP (the kernel does) but never speaks TLS.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), byName.port()));
    state.cachedIP.store("127.0.0.2");
    auto s = settings(byName.port());
    s.monitorTimeout = 200ms;
    auto port = start(s);
    ProxyClient client(port);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client.exchange(get("/")).body, "ok");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
}

// With the VPN flag set there is no preflight and no fallback. When cachedIP points to an address
// nothing listens on, the client gets CONN_FAILED and byName is never tried.
TEST_F(LocalHTTPSProxyTest, WithTheVpnUpTheCachedAddressIsTheOnlyRoute) {
    ScriptedOrigin byName(*serviceLeaf, Routes::answer);
    ScriptedOrigin cached(*serviceLeaf, Routes::answer, "127.0.0.2", byName.port());
    state.vpnFlag.store(true);
    state.cachedIP.store("127.0.0.2");
    auto port = start(settings(byName.port()));
    {
        ProxyClient client(port);
        EXPECT_EQ(client.exchange(get("/")).body, "ok");
        EXPECT_EQ(cached.connections(), 1);  // no preflight
    }
    state.cachedIP.store("127.0.0.3");  // nothing listens there
    ProxyClient client(port);
    auto reply = client.exchange(get("/"));
    EXPECT_EQ(reply.headers["x-proxy-error"], "CONN_FAILED");
    EXPECT_EQ(byName.connections(), 0);  // no second try by name
}

// The HTTP/1.0 request line is sent as HTTP/1.1. Header name case and inner spacing are kept byte
// for byte, the body follows, and only the Connection line is dropped.
TEST_F(LocalHTTPSProxyTest, RequestIsWrittenAsHttp11WithHeadersUnchanged) {
    ScriptedOrigin origin(*serviceLeaf, Routes::answer);
    auto port = start(settings(origin.port()));
    ProxyClient client(port);
    client.exchange("POST /p?q=1 HTTP/1.0\r\nhOsT: svc.test\r\nX-Mixed-Case: Value  x\r\nContent-Length: 5\r\n"
                    "Connection: keep-alive\r\n\r\nhello");
    ASSERT_EQ(origin.requests().size(), 1u);
    // The client's Connection header is its own: not passed on.
    EXPECT_EQ(origin.requests()[0], "POST /p?q=1 HTTP/1.1\r\nhOsT: svc.test\r\nX-Mixed-Case: Value  x\r\n"
                                    "Content-Length: 5\r\n\r\nhello");
}

TEST_F(LocalHTTPSProxyTest, BodyPartsAfterTheOriginConnectionAreForwarded) {
    // The origin keeps its connection until the proxy closes it, as a keep-alive origin does.
    // One that closed after each answer would race the proxy's reuse of the connection: a POST
    // written on a connection that closed under it is not sent again (it may have been applied).
    std::promise<void> firstPartArrived;
    // exchange() makes the split-read path run for the first request only, across all sessions.
    // Every later request uses readRequest.
    std::atomic<bool> firstSeen{false};
    ScriptedOrigin echo(*serviceLeaf, [&](ScriptedOrigin::Session& s) {
        for (;;) {
            std::string request;
            if (!firstSeen.exchange(true)) {
                auto head = s.readHead();
                if (head.empty()) return;
                // The 5 bytes are "hello". set_value releases the test thread, which only then
                // sends " world"; the 6 further bytes complete Content-Length 11.
                auto part = s.readBytes(5);
                firstPartArrived.set_value();
                request = head + part + s.readBytes(6);
                // The split path bypasses readRequest, so it records its own request; requests()
                // then holds both requests.
                s.record(request);
            } else {
                request = s.readRequest();
                if (request.empty()) return;
            }
            // The echo body is the raw body bytes. For the chunked request that means its chunk
            // framing.
            auto body = request.substr(request.find("\r\n\r\n") + 4);
            s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    });
    auto port = start(settings(echo.port()));
    ProxyClient client(port);
    client.send("POST /up HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 11\r\n\r\nhello");
    // The rest of the body leaves only once the first part has reached the origin.
    ASSERT_EQ(firstPartArrived.get_future().wait_for(5s), std::future_status::ready);
    client.send(" world");
    auto reply = client.read();
    EXPECT_EQ(reply.body, "hello world");
    // A chunked request body reaches the origin framed in chunks.
    client.send("POST /up HTTP/1.1\r\nHost: svc.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    client.send("2\r\nde\r\n0\r\n\r\n");
    reply = client.read();
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(echo.requests().size(), 2u);
    EXPECT_NE(echo.requests()[1].find("abc"), std::string::npos);
    EXPECT_NE(echo.requests()[1].find("de"), std::string::npos);
    EXPECT_NE(echo.requests()[1].find("0\r\n\r\n"), std::string::npos);
}

// The allow-list checks the one Host header there is; with two, an origin reading the other
// one would be reached for a host outside the list.
TEST_F(LocalHTTPSProxyTest, ARequestWithMoreThanOneHostHeaderGets400) {
    // The cases are a different host, the same value under another case of the name, and a
    // different host with a port. Each must get a 400 and a close, and the origin must never be
    // reached.
    ScriptedOrigin origin(*serviceLeaf, Routes::answer);
    auto port = start(settings(origin.port()));
    for (const char* second : {"Host: evil.test\r\n", "host: svc.test\r\n", "HOST: evil.test:443\r\n"}) {
        ProxyClient client(port);
        auto reply = client.exchange(std::string("GET / HTTP/1.1\r\nHost: svc.test\r\n") + second + "\r\n");
        EXPECT_EQ(reply.status, 400) << second;
        EXPECT_TRUE(reply.closed || client.closedByPeer()) << second;
    }
    EXPECT_EQ(origin.connections(), 0);
    ProxyClient client(port);
    EXPECT_EQ(client.exchange(get("/", "svc.test")).status, 200) << "one Host header still goes through";
}

// ---- faults ----

struct FaultCase {
    const char* name;
    // Runs for each session the origin accepts.
    ScriptedOrigin::Script script;
    int status;                 // 0: no answer at all
    std::string proxyError;     // expected X-Proxy-Error
    // A substring the relayed body must contain; empty skips the check.
    std::string bodyContains;
    // Whether the client connection is expected to be closed after the answer.
    bool clientClosed;
};

// Each case gets a fresh origin and a proxy with a 300 ms idle timeout, and sends one GET.
// proxy.reset at the end lets the next start begin anew.
TEST_F(LocalHTTPSProxyTest, OriginFaultsAndRewrites) {
    using S = ScriptedOrigin::Session;
    const std::string json = R"({"result":"success","redirect":"https://svc.test/account"})";
    const std::vector<FaultCase> cases = {
        {"reset mid-body",
         [](S& s) {
             s.readRequest();
             // Only 9 of the announced 100 body bytes arrive before the reset. The client is
             // expected to get 599 TLS_MIDSTREAM, not the 200 the origin began.
             s.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
             s.pause(50ms);
             s.reset();
         },
         599, "TLS_MIDSTREAM", "", true},
        {"close without head",
         [](S& s) {
             s.readRequest();
             s.closeNotify();
         },
         0, "", "", true},
        {"close without head or goodbye",
         [](S& s) {
             s.readRequest();
             // A partial status line followed by a close with no TLS goodbye. As with the clean
             // close above, the client gets nothing and is closed.
             s.send("HTTP/1.1 2");
             s.closeRaw();
         },
         0, "", "", true},
        {"slow origin past the idle time-out",
         [](S& s) {
             s.readRequest();
             // 3 of 10 body bytes, then silence past the 300 ms idle timeout. An empty raw reply
             // means none of the partial answer reaches the client.
             s.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
             s.pause(5s);
         },
         0, "", "", true},
        {"chunked JSON redirect",
         [json](S& s) {
             s.readRequest();
             char size[16];
             // The JSON is 58 bytes. The first chunk carries its first 10 bytes, `{"result":`, and
             // this one the other 48, written as hex "30", so the redirect value lies wholly in
             // the second chunk.
             std::snprintf(size, sizeof size, "%zx", json.size() - 10);
             s.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "a\r\n" + json.substr(0, 10) + "\r\n");
             // The pause makes the chunks arrive apart, so the rewrite has to work across reads.
             s.pause(20ms);
             s.send(std::string(size) + "\r\n" + json.substr(10) + "\r\n0\r\n\r\n");
         },
         200, "", R"("redirect":"qlvxs://svc.test/account")", false},
        {"301 relays at once",
         [](S& s) {
             s.readRequest();
             // The origin then stays silent without closing. The client must still get the 301,
             // and stay open, so a Content-Length 0 answer is relayed without waiting for the
             // origin to close.
             s.send("HTTP/1.1 301 Moved Permanently\r\nLocation: https://svc.test/b\r\nContent-Length: 0\r\n\r\n");
             s.pause(5s);
         },
         301, "", "", false},
        {"302 page with escaped target",
         [](S& s) {
             s.readRequest();
             s.send("HTTP/1.1 302 Found\r\nLocation: https://svc.test/x';alert(1)//</script>\r\n"
                    "Set-Cookie: sid=1\r\nContent-Length: 0\r\n\r\n");
         },
         200, "", "qlvxs://svc.test/x\\u0027;alert(1)//\\u003C/script\\u003E", true},
        {"303 with a body",
         [](S& s) {
             s.readRequest();
             // The 6-byte body comes in two writes. It is relayed whole as a 303, without
             // rewriting.
             s.send("HTTP/1.1 303 See Other\r\nLocation: /c\r\nContent-Length: 6\r\n\r\nse");
             s.pause(20ms);
             s.send("e it");
         },
         303, "", "see it", false},
        {"Cloudflare origin DNS error",
         [](S& s) {
             s.readRequest();
             std::string page = "<html>Error 1016 Origin DNS error</html>";
             // A 502 whose Server header and page match this pattern is expected to be tagged
             // CF1016, and the client connection closed.
             s.send("HTTP/1.1 502 Bad Gateway\r\nServer: cloudflare\r\nContent-Length: " +
                    std::to_string(page.size()) + "\r\n\r\n" + page);
         },
         502, "CF1016", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin origin(*serviceLeaf, c.script);
        auto s = settings(origin.port());
        s.idleTimeout = 300ms;
        auto port = start(s);
        ProxyClient client(port);
        auto reply = client.exchange(get("/"));
        EXPECT_EQ(reply.status, c.status);
        if (!c.proxyError.empty()) {
            EXPECT_EQ(reply.headers["x-proxy-error"], c.proxyError);
        }
        if (!c.bodyContains.empty()) {
            EXPECT_NE(reply.body.find(c.bodyContains), std::string::npos) << reply.raw;
        }
        if (c.status == 0) {
            EXPECT_TRUE(reply.raw.empty()) << reply.raw;
        }
        EXPECT_EQ(reply.closed || client.closedByPeer(), c.clientClosed) << reply.raw;
        proxy.reset();
    }
}

// The first checkHealth sees a live proxy and leaves proxyPort alone. The second proxy is started,
// stopped, and its dead port put back into state. checkHealth must then rebuild it on a new
// nonzero port that answers, calling resolverHealthCheck exactly once.
TEST_F(LocalHTTPSProxyTest, HealthCheckRebuildsADeadProxy) {
    auto port = start(settings(testing::freePort()));
    checkHealth();  // alive: left alone
    EXPECT_EQ(state.proxyPort.load(), port);
    int resolverChecks = 0;
    auto s = settings(testing::freePort());
    s.resolverHealthCheck = [&] { ++resolverChecks; };
    proxy = std::make_unique<LocalHTTPSProxy>(state, s);
    ASSERT_FALSE(proxy->startProxyServer());
    auto first = state.proxyPort.load();
    proxy->stop();
    state.proxyPort.store(first);  // a port nobody listens on any more
    checkHealth();
    EXPECT_TRUE(proxy->running());
    auto rebuilt = state.proxyPort.load();
    EXPECT_NE(rebuilt, 0);
    EXPECT_EQ(resolverChecks, 1);
    ProxyClient client(rebuilt);
    EXPECT_EQ(client.exchange("GET /healthcheck HTTP/1.1\r\n\r\n").body, "OK");
}

TEST_F(LocalHTTPSProxyTest, ConcurrentLoadLeavesNoDescriptorsBehind) {
    NginxOrigin nginx(*serviceLeaf, kNginxLocations);
    auto port = start(settings(nginx.port()));
    { ProxyClient warm(port); ASSERT_EQ(warm.exchange(get("/")).status, 200); }
    std::this_thread::sleep_for(100ms);
    proxy->networkPathChanged();
    int before = testing::openDescriptors();
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    // 16 clients of 25 requests make 400 in all. Odd-numbered clients reconnect for each request,
    // and every third request (i % 3 == 0) asks for /json.
    constexpr int kClients = 16, kRequests = 25;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::unique_ptr<ProxyClient> client;
            for (int i = 0; i < kRequests; ++i) {
                // Half the clients keep their connection, half open one per request.
                if (!client || c % 2) client = std::make_unique<ProxyClient>(port);
                auto reply = client->exchange(get(i % 3 ? "/" : "/json"));
                if (reply.status == 200)
                    ++ok;
                else
                    ADD_FAILURE() << "request " << i << " of client " << c << ": " << reply.raw.substr(0, 200)
                                  << (reply.closed ? " (closed)" : "");
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients * kRequests);
    // After networkPathChanged, the descriptor count is polled every 20 ms for up to 2 s until it
    // falls back to the baseline.
    proxy->networkPathChanged();  // closes the origin connections kept for later
    int after = 0;
    for (int i = 0; i < 100; ++i) {
        after = testing::openDescriptors();
        if (after <= before) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(after, before);
}

}  // namespace
}  // namespace quilvex

#include "DnsTestSupport.h"
#include "fakes/ScriptedRandom.h"
#include "network/dns/DnsErrors.h"
#include "network/dns/LocalDNSProxy.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quilvex::dns {
namespace {

using namespace std::chrono_literals;
using testing::a;
using testing::answerFor;
using testing::ManualQueues;
using testing::pumpUntil;
using testing::Rr;
using testing::ScriptedConnectivity;
using testing::ScriptedRandom;
using testing::ScriptedTransport;

std::string qname(const Bytes& q) {
    std::string name;
    for (std::size_t i = 12; i < q.size() && q[i] != 0; i += q[i] + 1) {
        if (!name.empty()) name += '.';
        name.append(q.begin() + long(i) + 1, q.begin() + long(i) + 1 + q[i]);
    }
    return name;
}

// A UDP socket on 127.0.0.1 that the test owns.
struct RawSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~RawSocket() { ::close(fd); }
    bool bind(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void sendTo(std::uint16_t port, const Bytes& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Waits up to `limit` of real time for one datagram.
    std::optional<Bytes> receive(std::chrono::milliseconds limit) {
        timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes buf(65536);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(std::size_t(n));
        return buf;
    }
};

// The local address the kernel lists for a UDP port, e.g. "0100007F" for 127.0.0.1.
std::string boundAddressOf(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local;
        fields >> sl >> local;
        if (local.size() > 8 && local.substr(8) == hex) return local.substr(0, 8);
    }
    return {};
}

// Bytes waiting in the receive queue of a UDP port (the kernel's rx_queue column).
std::size_t receiveQueueOf(std::uint16_t port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues;
        fields >> sl >> local >> remote >> state >> queues;  // queues: "tx_queue:rx_queue"
        if (local.size() > 8 && local.substr(8) == hex) return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// A port in the start procedure's range that is free right now.
// The proxy draws its port from 49152-65535, so a test picks one there and scripts the draw.
// Test processes run side by side: each starts its search at a place of its own, so two of
// them rarely find the same free port at the same moment.
std::uint16_t freeHighPort(std::uint16_t from = 0) {
    if (from == 0) from = std::uint16_t(50000 + (unsigned(::getpid()) * 7919u) % 14000u);
    for (std::uint16_t p = from; p < 65000; ++p) {
        RawSocket s;
        if (s.bind(p)) return p;
    }
    throw std::runtime_error("no free port");
}

struct Answer {
    std::optional<std::string> address;
    std::optional<std::uint32_t> ttl;
    std::optional<Error> error;
};

// Descriptors open in this process right now.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class ProxyTest : public ::testing::Test {
protected:
    static constexpr std::size_t kMaxPending = 64;
    ManualQueues queues;
    ProcessState state;
    std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
    std::shared_ptr<ScriptedConnectivity> net = std::make_shared<ScriptedConnectivity>();
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(queues);
    std::shared_ptr<LocalDNSProxy> proxy;

    // What the scripted DoH server answers, by name.
    std::uint32_t probeTtl = 300;
    bool probeHasNoAddress = false;

    void SetUp() override {
        transport->autoReply = [this](const Bytes& q) -> std::optional<DohResponse> {
            const std::string name = qname(q);
            if (name == "probe.example.test") {
                if (probeHasNoAddress) return testing::ok(answerFor(q, {}));
                return testing::ok(answerFor(q, {a(192, 0, 2, 1, probeTtl)}));
            }
            if (name == "cname.example.test")
                return testing::ok(answerFor(q, {Rr{5, 60, {0xC0, 0x0C}}, a(192, 0, 2, 2)}));
            if (name == "empty.example.test") return testing::ok({});
            if (name == "silent.example.test") return std::nullopt;
            if (name == "health.local") return testing::ok(answerFor(q, {}));
            if (name.empty()) return testing::ok(Bytes{'r', 'e'});  // not a query: any bytes back
            return testing::ok(answerFor(q, {a(198, 51, 100, 7, 60)}));
        };
        LocalDNSProxySettings s;
        s.probeDomain = "probe.example.test";
        s.forwarder.maxPending = kMaxPending;
        proxy = LocalDNSProxy::create(queues, state, random, net, transport, s);
    }

    // Lets every exchange still in flight run out on the manual clock, so no queued work
    // outlives the test.
    void TearDown() override {
        proxy.reset();
        net->setConnected(true);
        queues.advance(std::chrono::hours(1));
    }

    std::uint16_t startReady() {
        std::uint16_t port = freeHighPort();
        random->pushU16(std::uint16_t(port - 49152));
        EXPECT_TRUE(proxy->startLocalDNS());
        queues.advance(100ms);
        EXPECT_TRUE(proxy->isReady());
        // Should another process have taken the port in between, the proxy drew another one:
        // the port it reports is the one it answers on.
        return proxy->serverPort().value_or(port);
    }

    std::shared_ptr<std::optional<Answer>> query(const std::string& name) {
        auto out = std::make_shared<std::optional<Answer>>();
        proxy->queryDNS(name, [out](auto address, auto ttl, auto error) {
            ASSERT_FALSE(out->has_value()) << "completed twice";
            *out = Answer{address, ttl, error};
        });
        return out;
    }
    std::size_t postsFor(const std::string& name) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < transport->count(); ++i) n += qname(transport->at(i)->query) == name;
        return n;
    }
    std::shared_ptr<ScriptedTransport::Post> lastPostFor(const std::string& name) {
        for (std::size_t i = transport->count(); i-- > 0;)
            if (qname(transport->at(i)->query) == name) return transport->at(i);
        return nullptr;
    }
};

TEST_F(ProxyTest, StartsOnARandomHighPortOfLoopbackOnlyAndIsReadyAfterATenthOfASecond) {
    std::uint16_t port = freeHighPort();
    random->pushU16(std::uint16_t(port - 49152));
    ASSERT_TRUE(proxy->startLocalDNS());
    EXPECT_EQ(proxy->serverPort(), port);
    EXPECT_EQ(boundAddressOf(port), "0100007F");  // 127.0.0.1, not every interface
    queues.advance(99ms);
    EXPECT_FALSE(proxy->isReady());
    queues.advance(1ms);
    EXPECT_TRUE(proxy->isReady());
}

TEST_F(ProxyTest, BusyPortsAreSkippedAndTenBusyPortsLeaveItStopped) {
    RawSocket busy;
    std::uint16_t taken = freeHighPort();
    ASSERT_TRUE(busy.bind(taken));
    std::uint16_t next = freeHighPort(taken + 1);
    random->pushU16(std::uint16_t(taken - 49152));
    random->pushU16(std::uint16_t(next - 49152));
    ASSERT_TRUE(proxy->startLocalDNS());
    EXPECT_EQ(proxy->serverPort(), next);

    proxy->stop();
    for (int i = 0; i < 10; ++i) random->pushU16(std::uint16_t(taken - 49152));
    random->pushU16(std::uint16_t(next - 49152));  // an 11th draw would succeed
    EXPECT_FALSE(proxy->startLocalDNS());
    EXPECT_FALSE(proxy->serverPort());
    queues.advance(1s);
    EXPECT_FALSE(proxy->isReady());
}

TEST_F(ProxyTest, ForwardsAQueryByteForByteAndSendsTheAnswerBack) {
    std::uint16_t port = startReady();
    Bytes query = *buildQuery("www.example.test", 0x4242);
    query[3] = 0x20;  // the AD bit: flags pass unchanged
    transport->autoReply = [](const Bytes& q) {
        Bytes r = {'r', ':'};
        r.insert(r.end(), q.begin(), q.end());
        return testing::ok(r);
    };
    RawSocket client;
    client.sendTo(port, query);
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return postsFor("www.example.test") == 1; }));
    EXPECT_EQ(lastPostFor("www.example.test")->query, query);
    Bytes expected = {'r', ':'};
    expected.insert(expected.end(), query.begin(), query.end());
    std::optional<Bytes> got;
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return (got = client.receive(1ms)).has_value(); }));
    EXPECT_EQ(got, expected);
}

// Any local program can write to the server. What is not a DNS query is dropped, never sent
// to the DoH server; a flood while the DoH server stalls is bounded; afterwards the server
// answers normally and no descriptor is left behind once it stops.
TEST_F(ProxyTest, HostileDatagramsAreDroppedAndAFloodIsBounded) {
    const std::size_t descriptorsBefore = openDescriptors();
    std::uint16_t port = startReady();
    const Bytes good = *buildQuery("www.example.test", 7);
    Bytes response = answerFor(good, {a(1, 2, 3, 4)});
    Bytes longLabel(good.begin(), good.begin() + 12);
    longLabel.push_back(64);
    longLabel.insert(longLabel.end(), 64, 'x');
    longLabel.insert(longLabel.end(), {0, 0, 1, 0, 1});
    Bytes twoQuestions = good;
    twoQuestions[5] = 2;
    Bytes trailing = good;
    trailing.insert(trailing.end(), 1000, 0xEE);
    struct Case {
        const char* what;
        Bytes datagram;
    } hostile[] = {
        {"empty datagram", {}},
        {"text", Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}},
        {"header only", Bytes(good.begin(), good.begin() + 12)},
        {"a response", response},
        {"question cut short", Bytes(good.begin(), good.end() - 3)},
        {"label of 64 bytes", longLabel},
        {"two questions", twoQuestions},
        {"trailing bytes", trailing},
        {"largest datagram", Bytes(65507, 0x01)},
    };
    RawSocket client;
    for (const auto& c : hostile) client.sendTo(port, c.datagram);
    client.sendTo(port, good);  // after all of them: once it arrives, they were read
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return postsFor("www.example.test") == 1; }));
    // Only the probe of the refresh loop and the good query reached the DoH side.
    EXPECT_EQ(transport->count(), postsFor("www.example.test") + postsFor("probe.example.test"));
    EXPECT_EQ(lastPostFor("www.example.test")->query, good);
    std::optional<Bytes> got;
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return (got = client.receive(1ms)).has_value(); }));
    EXPECT_EQ(parseAResponse(*got), (ARecord{"198.51.100.7", 60}));

    // The DoH server stalls; a flood of well-formed queries from one socket is held only up to
    // the bound: with nobody else waiting, that one sender may take every place.
    transport->autoReply = [](const Bytes&) { return std::nullopt; };
    RawSocket flood;
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) {
        flood.sendTo(port, *buildQuery("flood.example.test", std::uint16_t(i)));
        if (i % 100 == 99) pumpUntil(queues, *transport, [] { return true; });
    }
    pumpUntil(queues, *transport, [&] { return postsFor("flood.example.test") >= kMaxPending; });
    // Until the server's socket holds nothing more.
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return receiveQueueOf(port) == 0; }));
    EXPECT_EQ(postsFor("flood.example.test"), kMaxPending);

    // Once the stalled attempts ran out, the server answers again.
    queues.advance(20s);
    transport->autoReply = [](const Bytes& q) { return testing::ok(answerFor(q, {a(192, 0, 2, 5)})); };
    auto out = query("after.example.test");
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return out->has_value(); }));
    EXPECT_EQ((*out)->address, "192.0.2.5");

    proxy->stop();
    queues.runUntilIdle();
    EXPECT_EQ(openDescriptors(), descriptorsBefore + 2);  // the two test sockets
}

// Another local user's flood holds every place while the DoH server stalls for it: each of
// the user's queries takes the place of the flood's oldest message and is answered, and the
// flood's own further datagrams are refused.
TEST_F(ProxyTest, AFloodFromOtherSendersDoesNotStarveTheUsersQueries) {
    std::uint16_t port = startReady();
    transport->autoReply = [](const Bytes& q) -> std::optional<DohResponse> {
        if (qname(q) == "flood.example.test") return std::nullopt;  // stalls
        return testing::ok(answerFor(q, {a(192, 0, 2, 9)}));
    };
    std::vector<std::unique_ptr<RawSocket>> flooders;
    for (int s = 0; s < 2; ++s) {
        flooders.push_back(std::make_unique<RawSocket>());
        for (int i = 0; i < 100; ++i) flooders.back()->sendTo(port, *buildQuery("flood.example.test", std::uint16_t(i)));
        pumpUntil(queues, *transport, [] { return true; });
    }
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return receiveQueueOf(port) == 0; }));
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return postsFor("flood.example.test") >= kMaxPending; }));

    for (const char* name : {"user1.example.test", "user2.example.test", "user3.example.test"}) {
        auto out = query(name);
        ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return out->has_value(); })) << name;
        EXPECT_EQ((*out)->address, "192.0.2.9") << name;
    }
    // The flood takes back at most the places the answered queries left: at the bound its own
    // datagrams displace nobody.
    const std::size_t floodPosts = postsFor("flood.example.test");
    for (int i = 0; i < 20; ++i) flooders[0]->sendTo(port, *buildQuery("flood.example.test", std::uint16_t(500 + i)));
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return receiveQueueOf(port) == 0; }));
    pumpUntil(queues, *transport, [] { return true; });
    EXPECT_LE(postsFor("flood.example.test"), floodPosts + 3);
}

TEST_F(ProxyTest, EmptyDohBodyReachesTheClientAsAnEmptyMessage) {
    std::uint16_t port = startReady();
    RawSocket client;
    client.sendTo(port, *buildQuery("empty.example.test", 1));
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return postsFor("empty.example.test") == 1; }));
    queues.runUntilIdle();
    EXPECT_EQ(client.receive(5s), Bytes{});

    auto out = query("empty.example.test");
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return out->has_value(); }));
    EXPECT_FALSE((*out)->address);
    EXPECT_FALSE((*out)->ttl);
    EXPECT_FALSE((*out)->error);
}

TEST_F(ProxyTest, QueryResolvesTheFirstARecord) {
    startReady();
    auto out = query("www.example.test");
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return out->has_value(); }));
    EXPECT_EQ((*out)->address, "198.51.100.7");
    EXPECT_EQ((*out)->ttl, 60u);
    EXPECT_FALSE((*out)->error);
}

TEST_F(ProxyTest, QueryErrors) {
    startReady();
    auto cname = query("cname.example.test");
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return cname->has_value(); }));
    EXPECT_EQ((*cname)->error, parseError());
    EXPECT_FALSE((*cname)->address);
    // Names a server would take as malformed are refused before anything is sent.
    const std::size_t posts = transport->count();
    for (const std::string& name : {std::string(64, 'x') + ".test", std::string(256, 'x') + ".test",
                                    std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') +
                                        "." + std::string(63, 'x') + ".test"}) {
        auto refused = query(name);
        ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return refused->has_value(); }));
        EXPECT_EQ((*refused)->error, invalidDomainError()) << name.size();
    }
    EXPECT_EQ(transport->count(), posts);
}

TEST_F(ProxyTest, QueryBeforeReadinessCompletesOnceReady) {
    std::uint16_t port = freeHighPort();
    auto early = query("www.example.test");  // even before the server exists
    ASSERT_TRUE(proxy->startServer(port, nullptr));
    queues.runUntilIdle();
    EXPECT_EQ(transport->count(), 0u);
    queues.advance(100ms);
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return early->has_value(); }));
    EXPECT_EQ((*early)->address, "198.51.100.7");
}

TEST_F(ProxyTest, StopDropsQueriesWaitingForReadiness) {
    std::uint16_t port = freeHighPort();
    bool readyCalled = false;
    ASSERT_TRUE(proxy->startServer(port, [&](bool) { readyCalled = true; }));
    auto waiting = query("www.example.test");
    proxy->stop();
    queues.advance(60s);
    EXPECT_FALSE(waiting->has_value());
    EXPECT_FALSE(proxy->isReady());  // the old readiness timer does not revive a stopped server
    EXPECT_FALSE(readyCalled);
    EXPECT_FALSE(proxy->serverPort());
}

TEST_F(ProxyTest, DohThatNeverAnswersLeavesTheClientWithoutAnswer) {
    std::uint16_t port = startReady();
    const auto t0 = queues.clock()->now();
    RawSocket client;
    client.sendTo(port, *buildQuery("silent.example.test", 1));
    auto out = query("silent.example.test");
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return postsFor("silent.example.test") == 2; }));
    queues.advance(3s);
    queues.advance(6s);
    EXPECT_EQ(postsFor("silent.example.test"), 6u);  // three attempts each
    queues.advance(9s);
    EXPECT_EQ(postsFor("silent.example.test"), 6u);
    EXPECT_EQ(lastPostFor("silent.example.test")->at - t0, 9s);
    EXPECT_FALSE(client.receive(50ms));
    EXPECT_FALSE(out->has_value());
    queues.advance(2s);  // 20 s after the query
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->error, queryTimeoutError());
}

TEST_F(ProxyTest, RefreshKeepsTheProbeAddressAndReArmsAfterTheTtlRule) {
    struct Case {
        std::uint32_t ttl;
        bool noAddress;
        std::chrono::seconds next;
    } cases[] = {{10, false, 30s}, {3600, false, 3240s}, {300, true, 270s}, {20, false, 30s}, {100, false, 90s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ttl " << c.ttl << (c.noAddress ? " without address" : ""));
        proxy->stop();
        state.cachedIP.store("203.0.113.99");  // stale value that a failed refresh must clear
        probeTtl = c.ttl;
        probeHasNoAddress = c.noAddress;
        const std::size_t before = postsFor("probe.example.test");
        startReady();
        // Done once the cache changed and only the refresh timer is left.
        ASSERT_TRUE(pumpUntil(queues, *transport, [&] {
            return state.cachedIP.load() != "203.0.113.99" && queues.pendingTimers() == 1;
        }));
        EXPECT_EQ(postsFor("probe.example.test"), before + 1);
        const auto first = lastPostFor("probe.example.test")->at;
        EXPECT_EQ(state.cachedIP.load(), c.noAddress ? "" : "192.0.2.1");
        EXPECT_EQ(state.cachedTTL.load(), c.noAddress ? 0u : c.ttl);
        queues.advance(c.next - 1s);
        EXPECT_EQ(postsFor("probe.example.test"), before + 1);
        queues.advance(1s);
        ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return postsFor("probe.example.test") == before + 2; }));
        EXPECT_EQ(lastPostFor("probe.example.test")->at - first, c.next);
    }
}

TEST_F(ProxyTest, StopClearsTheCacheAndCancelsTheRefresh) {
    startReady();
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return state.cachedIP.load() == "192.0.2.1" && queues.pendingTimers() == 1; }));
    proxy->stop();
    EXPECT_EQ(state.cachedIP.load(), "");
    EXPECT_EQ(state.cachedTTL.load(), 0u);
    EXPECT_EQ(queues.pendingTimers(), 0u);
}

TEST_F(ProxyTest, HealthCheck) {
    std::vector<bool> results;
    auto record = [&results](bool ok) { results.push_back(ok); };
    proxy->performHealthCheck(800ms, record);  // not started
    queues.runUntilIdle();
    EXPECT_EQ(results, std::vector<bool>{false});

    startReady();
    results.clear();
    proxy->performHealthCheck(800ms, record);
    proxy->performHealthCheck(800ms, record);  // while the first runs: dropped
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return !results.empty(); }));
    queues.advance(5s);
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(postsFor("health.local"), 1u);
    EXPECT_EQ(transport->at(transport->count() - 1)->query, healthQuery());

    // The DoH endpoint stops answering: false once the time-out passes.
    transport->autoReply = [](const Bytes&) { return std::nullopt; };
    results.clear();
    proxy->performHealthCheck(800ms, record);
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return postsFor("health.local") == 2; }));
    queues.advance(799ms);
    EXPECT_TRUE(results.empty());
    queues.advance(1ms);
    EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(ProxyTest, FailedHealthCheckRestartsOnANewPortAndRefreshesAgain) {
    std::uint16_t first = startReady();
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return state.cachedIP.load() == "192.0.2.1" && queues.pendingTimers() == 1; }));
    std::uint16_t second = freeHighPort(first + 1);
    random->pushU16(std::uint16_t(second - 49152));
    const std::size_t probes = postsFor("probe.example.test");

    proxy->handleHealthCheckResult(true);
    EXPECT_EQ(proxy->serverPort(), first);

    auto handler = proxy->healthCheckHandler();
    handler(false);
    EXPECT_EQ(proxy->serverPort(), second);
    EXPECT_EQ(state.cachedIP.load(), "");
    EXPECT_TRUE(pumpUntil(queues, *transport, [&] { return boundAddressOf(first).empty(); }));  // the old socket is closed
    queues.advance(100ms);
    EXPECT_TRUE(proxy->isReady());
    ASSERT_TRUE(pumpUntil(queues, *transport, [&] { return state.cachedIP.load() == "192.0.2.1"; }));
    EXPECT_EQ(postsFor("probe.example.test"), probes + 1);
}

}  // namespace
}  // namespace quilvex::dns

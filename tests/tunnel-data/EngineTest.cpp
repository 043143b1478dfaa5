// Two engines joined by an in-memory wire on a manual clock: each behaviour of the protocol seen
// from outside, through datagrams, IP packets and the deadlines.
#include "tunnel-data/TunnelEngine.h"
#include "tunnel-data/crypto/Primitives.h"

#include "fakes/ManualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>

namespace quilvex::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

Endpoint endpoint(const char* address, std::uint16_t port) {
    return Endpoint(boost::asio::ip::make_address(address), port);
}

// An IPv4 packet from `src` to `dst` carrying `payload` bytes of `fill`.
std::vector<std::uint8_t> ipv4(const char* src, const char* dst, std::size_t payload, std::uint8_t fill = 0xab) {
    std::vector<std::uint8_t> p(20 + payload, fill);
    const std::size_t total = p.size();
    p[0] = 0x45;
    p[1] = 0;
    p[2] = std::uint8_t(total >> 8);
    p[3] = std::uint8_t(total);
    std::memset(p.data() + 4, 0, 8);
    p[9] = 17;
    const auto s = boost::asio::ip::make_address_v4(src).to_bytes();
    const auto d = boost::asio::ip::make_address_v4(dst).to_bytes();
    std::memcpy(p.data() + 12, s.data(), 4);
    std::memcpy(p.data() + 16, d.data(), 4);
    return p;
}

struct Datagram {
    Endpoint to;
    std::vector<std::uint8_t> bytes;
    SteadyTime at{};
    int type() const { return bytes.empty() ? 0 : bytes[0]; }
};

// Records what an engine emits; the wire delivers it after the engine call returns.
struct Recorder final : TunnelSink {
    explicit Recorder(const ManualClock& c) : clock(c) {}
    const ManualClock& clock;
    std::deque<Datagram> outbox;
    std::vector<Datagram> sent;  // every datagram ever sent, for inspection
    std::vector<std::vector<std::uint8_t>> packets;
    void sendDatagram(const Endpoint& to, std::span<const std::uint8_t> bytes) override {
        Datagram d{to, {bytes.begin(), bytes.end()}, clock.now()};
        outbox.push_back(d);
        sent.push_back(std::move(d));
    }
    void writePacket(std::span<const std::uint8_t> packet) override { packets.emplace_back(packet.begin(), packet.end()); }
    int count(int type) const {
        int n = 0;
        for (const auto& d : sent) n += d.type() == type;
        return n;
    }
    std::vector<SteadyTime> times(int type) const {
        std::vector<SteadyTime> t;
        for (const auto& d : sent)
            if (d.type() == type) t.push_back(d.at);
        return t;
    }
};

struct Node {
    explicit Node(const ManualClock& clock) : out(clock) {}
    std::unique_ptr<TunnelEngine> engine;
    Endpoint address;
    Recorder out;
};

class TwoEngines : public ::testing::Test {
protected:
    void SetUp() override { build({}, {}); }

    void build(std::function<void(EngineConfig&)> tuneA, std::function<void(EngineConfig&)> tuneB) {
        const PrivateKey keyA = PrivateKey::generate(), keyB = PrivateKey::generate();
        a.address = endpoint("192.0.2.1", 40000);
        b.address = endpoint("192.0.2.2", 51820);
        EngineConfig ca{keyA, std::nullopt, {}};
        ca.peers.push_back({keyB.derivedPublicKey(), psk, {*IpPrefix::parse("10.0.0.2/32")}, b.address, std::nullopt});
        EngineConfig cb{keyB, 51820, {}};
        cb.peers.push_back({keyA.derivedPublicKey(), psk, {*IpPrefix::parse("10.0.0.1/32")}, std::nullopt, std::nullopt});
        if (tuneA) tuneA(ca);
        if (tuneB) tuneB(cb);
        auto made = TunnelEngine::create(ca, random, clock.now(), clock.wallNow());
        ASSERT_TRUE(made.engine) << made.error;
        a.engine = std::move(made.engine);
        made = TunnelEngine::create(cb, random, clock.now(), clock.wallNow());
        ASSERT_TRUE(made.engine) << made.error;
        b.engine = std::move(made.engine);
    }

    // Delivers datagrams both ways until the wire is quiet. `drop` may refuse one.
    void pump() {
        for (int rounds = 0; rounds < 1000; ++rounds) {
            bool moved = false;
            for (Node* from : {&a, &b}) {
                Node& to = from == &a ? b : a;
                while (!from->out.outbox.empty()) {
                    Datagram d = std::move(from->out.outbox.front());
                    from->out.outbox.pop_front();
                    moved = true;
                    if (watch) watch(*from, d);
                    if (d.to != to.address || (drop && drop(*from, d))) continue;
                    to.engine->handleDatagram(d.bytes, from->address, clock.now(), to.out);
                }
            }
            if (!moved) return;
        }
        FAIL() << "the engines never went quiet";
    }

    void send(Node& from, const std::vector<std::uint8_t>& packet) {
        from.engine->handlePacket(packet, clock.now(), from.out);
        pump();
    }

    // Sends a packet and tells whether it left at once, on a live keypair, rather than waiting
    // in the queue for a handshake.
    bool sendsAtOnce(Node& from, const std::vector<std::uint8_t>& packet) {
        from.engine->handlePacket(packet, clock.now(), from.out);
        const bool atOnce = !from.out.outbox.empty() && from.out.outbox.front().type() == 4;
        pump();
        return atOnce;
    }

    // Moves the clock to `target`, running each engine's timers at their deadlines.
    void runUntil(SteadyTime target) {
        for (;;) {
            std::optional<SteadyTime> next;
            for (Node* n : {&a, &b}) {
                auto d = n->engine->nextDeadline();
                if (d && (!next || *d < *next)) next = d;
            }
            if (!next || *next > target) break;
            if (*next > clock.now()) clock.advance(*next - clock.now());
            for (Node* n : {&a, &b}) n->engine->handleTimers(clock.now(), n->out);
            pump();
        }
        if (target > clock.now()) clock.advance(target - clock.now());
    }
    void runFor(std::chrono::steady_clock::duration d) { runUntil(clock.now() + d); }

    void connect() {
        send(a, ipv4("10.0.0.1", "10.0.0.2", 40));
        ASSERT_EQ(b.out.packets.size(), 1u);
    }

    ManualClock clock;
    OpenSslRandom random;
    std::optional<PreSharedKey> psk = PreSharedKey(PreSharedKey::Bytes{7, 7, 7, 1, 2, 3});
    Node a{clock}, b{clock};
    std::function<bool(Node& from, const Datagram&)> drop;
    std::function<void(Node& from, const Datagram&)> watch;  // sees every datagram, dropped or not
};

TEST_F(TwoEngines, HandshakeThenDataBothWays) {
    const auto toB = ipv4("10.0.0.1", "10.0.0.2", 100, 0x11);
    send(a, toB);
    EXPECT_EQ(a.out.count(1), 1);
    EXPECT_EQ(b.out.count(2), 1);
    ASSERT_EQ(b.out.packets.size(), 1u);
    EXPECT_EQ(b.out.packets[0], toB);
    // Padded to a multiple of 16 on the wire.
    EXPECT_EQ(a.out.sent.back().bytes.size(), 32u + 128u);

    const auto toA = ipv4("10.0.0.2", "10.0.0.1", 1000, 0x22);
    send(b, toA);
    ASSERT_EQ(a.out.packets.size(), 1u);
    EXPECT_EQ(a.out.packets[0], toA);

    const auto sa = a.engine->stats().at(0), sb = b.engine->stats().at(0);
    EXPECT_TRUE(sa.lastHandshake && sb.lastHandshake && sa.lastHandshakeWall);
    EXPECT_EQ(sa.bytesSent, sb.bytesReceived);
    EXPECT_EQ(sb.bytesSent, sa.bytesReceived);
    EXPECT_GT(sb.bytesSent, 1000u);
    EXPECT_EQ(sb.endpoint, a.address);
}

TEST_F(TwoEngines, RekeysAfter120SecondsWithoutLosingAPacket) {
    connect();
    const int seconds = 200;
    for (int i = 0; i < seconds; ++i) {
        send(a, ipv4("10.0.0.1", "10.0.0.2", 60, std::uint8_t(i)));
        send(b, ipv4("10.0.0.2", "10.0.0.1", 60, std::uint8_t(i)));
        runFor(1s);
    }
    EXPECT_EQ(b.out.packets.size(), 1u + seconds);
    EXPECT_EQ(a.out.packets.size(), std::size_t(seconds));
    // One handshake at the start, one after 120 s of use (none before), none else.
    EXPECT_EQ(a.out.count(1), 2);
    EXPECT_EQ(b.out.count(1), 0);
    const auto last = *a.engine->stats().at(0).lastHandshake;
    EXPECT_GE(last - (clock.now() - std::chrono::seconds(seconds)), 120s);
}

TEST_F(TwoEngines, InitiatorOnlyReceivingRekeysBeforeTheKeypairExpires) {
    connect();
    const SteadyTime start = clock.now();
    for (int i = 0; i < 200; ++i) {
        send(b, ipv4("10.0.0.2", "10.0.0.1", 60, std::uint8_t(i)));
        runFor(1s);
    }
    EXPECT_EQ(a.out.packets.size(), 200u);
    EXPECT_EQ(a.out.count(1), 2);
    // A answers the data with keepalives (10 s after data, having sent nothing), and those
    // are sends: the first after Rekey-After-Time starts the handshake, well before the
    // receive rule's Reject-After-Time - Keepalive-Timeout - Rekey-Timeout = 165 s.
    const auto rekeyedAfter = *a.engine->stats().at(0).lastHandshake - start;
    EXPECT_GE(rekeyedAfter, 120s);
    EXPECT_LE(rekeyedAfter, 131s);
}

TEST_F(TwoEngines, KeepalivesAloneRekeyBeforeTheKeypairExpires) {
    // Only A's persistent keepalives cross after the first packet: they too must rekey at
    // Rekey-After-Time, or the keypair dies and the next packet waits for a handshake.
    build([](EngineConfig& c) { c.peers[0].persistentKeepalive = 25; }, {});
    connect();
    runFor(600s);
    const auto initiations = a.out.times(1);
    ASSERT_GE(initiations.size(), 5u);
    for (std::size_t i = 1; i < initiations.size(); ++i) {
        // The first keepalive after 120 s starts it: at most one interval late.
        EXPECT_GE(initiations[i] - initiations[i - 1], 120s);
        EXPECT_LE(initiations[i] - initiations[i - 1], 145s);
    }
    EXPECT_TRUE(sendsAtOnce(a, ipv4("10.0.0.1", "10.0.0.2", 40)));
    EXPECT_EQ(b.out.count(1), 0);
}

TEST_F(TwoEngines, AfterCrossingInitiationsAKeypairIsStillRekeyedAt120Seconds) {
    build({}, [this](EngineConfig& c) { c.peers[0].endpoint = a.address; });
    // Both start at the same moment: each answers the other's initiation and completes its own.
    a.engine->initiateHandshake(0, clock.now(), a.out);
    b.engine->initiateHandshake(0, clock.now(), b.out);
    pump();
    ASSERT_EQ(a.out.count(2) + b.out.count(2), 2);
    const SteadyTime crossed = clock.now();
    for (int i = 0; i < 400; ++i) {
        EXPECT_TRUE(sendsAtOnce(a, ipv4("10.0.0.1", "10.0.0.2", 60, std::uint8_t(i)))) << "second " << i;
        EXPECT_TRUE(sendsAtOnce(b, ipv4("10.0.0.2", "10.0.0.1", 60, std::uint8_t(i)))) << "second " << i;
        runFor(1s);
    }
    EXPECT_EQ(a.out.packets.size(), 400u);
    EXPECT_EQ(b.out.packets.size(), 400u);
    // The first rekey comes at Rekey-After-Time, not when a keypair expires.
    std::vector<SteadyTime> initiations = a.out.times(1);
    const auto fromB = b.out.times(1);
    initiations.insert(initiations.end(), fromB.begin(), fromB.end());
    std::sort(initiations.begin(), initiations.end());
    const auto rekey = std::find_if(initiations.begin(), initiations.end(), [&](auto t) { return t > crossed; });
    ASSERT_NE(rekey, initiations.end());
    EXPECT_GE(*rekey - crossed, 120s);
    EXPECT_LT(*rekey - crossed, 122s);
}

TEST_F(TwoEngines, ADayOfTrafficSilenceCrossingsLossAndRoamingKeepsEveryTimerRule) {
    build({}, [this](EngineConfig& c) { c.peers[0].endpoint = a.address; });
    // Read from the wire alone: each keypair's birth (its response), each datagram's keypair.
    std::map<std::uint32_t, SteadyTime> keypairBorn;
    std::map<const Node*, SteadyTime> lastInitiation;
    std::map<int, int> handshakesInHour;
    int dropHandshakes = 0;
    const SteadyTime start = clock.now();
    auto index = [](const Datagram& d, std::size_t at) {
        return std::uint32_t(d.bytes[at]) | std::uint32_t(d.bytes[at + 1]) << 8 | std::uint32_t(d.bytes[at + 2]) << 16 |
               std::uint32_t(d.bytes[at + 3]) << 24;
    };
    watch = [&](Node& from, const Datagram& d) {
        const auto since = clock.now() - start;
        if (d.type() == 1) {
            // One initiation at a time: the next only after Rekey-Timeout.
            if (auto last = lastInitiation.find(&from); last != lastInitiation.end()) {
                EXPECT_GE(clock.now() - last->second, 5s) << "at " << since / 1s << " s";
            }
            lastInitiation[&from] = clock.now();
        } else if (d.type() == 2) {
            keypairBorn[index(d, 4)] = keypairBorn[index(d, 8)] = clock.now();
            ++handshakesInHour[static_cast<int>(since / 1h)];
        } else if (d.type() == 4) {
            const auto born = keypairBorn.find(index(d, 4));
            ASSERT_NE(born, keypairBorn.end()) << "a keypair no handshake made";
            EXPECT_LT(clock.now() - born->second, 180s) << "a keypair used past Reject-After-Time at " << since / 1s << " s";
        }
    };
    drop = [&](Node&, const Datagram& d) {
        if ((d.type() == 1 || d.type() == 2) && dropHandshakes > 0) return --dropHandshakes, true;
        return false;
    };
    auto packetFrom = [&](const Node* n, int i) {
        return n == &a ? ipv4("10.0.0.1", "10.0.0.2", 60, std::uint8_t(i)) : ipv4("10.0.0.2", "10.0.0.1", 60, std::uint8_t(i));
    };
    // Sends from each of `senders` in the same instant; true when each left at once.
    auto sendTogether = [&](std::initializer_list<Node*> senders, int i) {
        bool atOnce = true;
        for (Node* n : senders) {
            const std::size_t before = n->out.outbox.size();
            n->engine->handlePacket(packetFrom(n, i), clock.now(), n->out);
            atOnce &= std::any_of(n->out.outbox.begin() + static_cast<std::ptrdiff_t>(before), n->out.outbox.end(),
                                  [](const Datagram& d) { return d.type() == 4; });
        }
        pump();
        return atOnce;
    };

    int roamed = 0;
    for (int hour = 0; hour < 24; ++hour) {
        SCOPED_TRACE("hour " + std::to_string(hour));
        // 20 minutes of data both ways, a second apart; at the start both sides start a
        // handshake in the same instant (their keys were erased in the silence before).
        for (int s = 0; s < 20 * 60; ++s) {
            if (hour % 4 == 2 && s == 5 * 60) dropHandshakes = 3;  // the next rekey loses three messages
            if (hour % 5 == 3 && s == 10 * 60) a.address = endpoint("203.0.113.1", std::uint16_t(41000 + ++roamed));
            const bool atOnce = sendTogether({&a, &b}, s);
            if (s > 0) {
                EXPECT_TRUE(atOnce) << "a packet waited for a handshake at " << s << " s of data";
            }
            runFor(1s);
        }
        // 15 minutes of data one way, every 5 s: B answers with keepalives only.
        for (int s = 0; s < 15 * 60; s += 5) {
            EXPECT_TRUE(sendTogether({&a}, s)) << "a packet waited for a handshake at " << s << " s of one-way data";
            runFor(5s);
        }
        // 25 minutes of nothing at all.
        runFor(25min);
    }
    ASSERT_EQ(clock.now() - start, 24h);
    EXPECT_GT(roamed, 0);
    for (const auto& [hour, count] : handshakesInHour) {
        // Rekey-After-Time allows 30 an hour when data never stops; here it stops for 25
        // minutes, and the hour's start adds its crossing and a lost message's retry.
        EXPECT_LE(count, 3600 / 120) << "hour " << hour;
        EXPECT_GE(count, 35 * 60 / 120 / 2) << "hour " << hour;
    }
}

TEST_F(TwoEngines, RetransmitsInsideTheJitterBoundsAndGivesUpAfter90Seconds) {
    drop = [](Node&, const Datagram&) { return true; };  // the peer never answers
    const SteadyTime start = clock.now();
    a.engine->handlePacket(ipv4("10.0.0.1", "10.0.0.2", 40), clock.now(), a.out);
    std::vector<SteadyTime> sentAt{clock.now()};
    std::size_t seen = a.out.sent.size();
    while (clock.now() < start + 120s) {
        auto next = a.engine->nextDeadline();
        if (!next) break;
        clock.advance(*next - clock.now());
        a.engine->handleTimers(clock.now(), a.out);
        for (; seen < a.out.sent.size(); ++seen) {
            ASSERT_EQ(a.out.sent[seen].type(), 1);
            sentAt.push_back(clock.now());
        }
    }
    std::set<std::chrono::steady_clock::duration> gaps;
    for (std::size_t i = 1; i < sentAt.size(); ++i) {
        EXPECT_GE(sentAt[i] - sentAt[i - 1], 5000ms);
        EXPECT_LE(sentAt[i] - sentAt[i - 1], 5333ms);
        gaps.insert(sentAt[i] - sentAt[i - 1]);
    }
    EXPECT_GT(gaps.size(), 1u);  // the jitter is there
    EXPECT_LT(sentAt.back() - start, 90s);
    EXPECT_GE(sentAt.size(), 17u);  // 90 s / at most 5.333 s
    EXPECT_EQ(a.engine->nextDeadline(), std::nullopt);
    // Every initiation carries a new ephemeral key.
    for (std::size_t i = 1; i < a.out.sent.size(); ++i)
        EXPECT_NE(std::vector(a.out.sent[i].bytes.begin() + 8, a.out.sent[i].bytes.begin() + 40),
                  std::vector(a.out.sent[i - 1].bytes.begin() + 8, a.out.sent[i - 1].bytes.begin() + 40));

    // The queue went with the attempt: a later handshake delivers only the new packet.
    drop = nullptr;
    a.out.outbox.clear();
    send(a, ipv4("10.0.0.1", "10.0.0.2", 40, 0x77));
    ASSERT_EQ(b.out.packets.size(), 1u);
    EXPECT_EQ(b.out.packets[0].back(), 0x77);
}

TEST_F(TwoEngines, RefusesDuplicateAndTooOldCountersAndAcceptsReordering) {
    connect();
    // Hold back B's view: capture A's transport datagrams instead of delivering them.
    std::vector<Datagram> held;
    drop = [&](Node& from, const Datagram& d) {
        if (&from == &a && d.type() == 4) held.push_back(d);
        return &from == &a;
    };
    for (int i = 0; i < 5000; ++i) send(a, ipv4("10.0.0.1", "10.0.0.2", 20, std::uint8_t(i)));
    drop = nullptr;
    auto deliver = [&](const Datagram& d) {
        auto copy = d.bytes;
        b.engine->handleDatagram(copy, a.address, clock.now(), b.out);
    };
    const std::size_t before = b.out.packets.size();
    deliver(held[4999]);  // newest first
    deliver(held[4000]);  // reordered, inside the window
    deliver(held[4000]);  // duplicate
    deliver(held[10]);    // too old: more than the window behind
    deliver(held[4999]);  // duplicate
    deliver(held[1000]);  // 3,999 behind: still inside
    EXPECT_EQ(b.out.packets.size() - before, 3u);
}

TEST_F(TwoEngines, ResponderUnderLoadAnswersWithACookieThenAcceptsMac2) {
    b.engine->setUnderLoad(true);
    send(a, ipv4("10.0.0.1", "10.0.0.2", 40));
    ASSERT_EQ(b.out.sent.size(), 1u);
    EXPECT_EQ(b.out.sent[0].type(), 3);
    EXPECT_EQ(b.out.sent[0].bytes.size(), 64u);
    EXPECT_TRUE(b.out.packets.empty());
    // The first initiation had no mac2; the retransmission carries one and gets through.
    const auto& first = a.out.sent[0].bytes;
    EXPECT_TRUE(std::all_of(first.end() - 16, first.end(), [](auto c) { return c == 0; }));
    runFor(6s);
    const auto& second = a.out.sent[1].bytes;
    ASSERT_EQ(a.out.sent[1].type(), 1);
    EXPECT_FALSE(std::all_of(second.end() - 16, second.end(), [](auto c) { return c == 0; }));
    EXPECT_EQ(b.out.count(2), 1);
    EXPECT_EQ(b.out.count(3), 1);
    ASSERT_EQ(b.out.packets.size(), 1u);

    // The cookie is bound to the address: the same initiation from elsewhere gets a new cookie reply.
    auto replay = second;
    b.engine->handleDatagram(replay, endpoint("198.51.100.7", 999), clock.now(), b.out);
    EXPECT_EQ(b.out.count(3), 2);
    EXPECT_EQ(b.out.count(2), 1);
}

bool hasMac2(const std::vector<std::uint8_t>& message) {
    return std::any_of(message.end() - 16, message.end(), [](auto c) { return c != 0; });
}

// An initiation that passes `to`'s mac1 check and nothing after it: what anybody who knows a
// server's public key can send.
std::vector<std::uint8_t> junkInitiation(const PublicKey& to) {
    std::vector<std::uint8_t> m(148, 0x5a);
    m[0] = 1;
    m[1] = m[2] = m[3] = 0;
    std::memset(m.data() + 132, 0, 16);
    crypto::Key mac1Key;
    const std::uint8_t label[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
    crypto::hash(mac1Key, {label, to.rawValue()});
    crypto::mac(m.data() + 116, mac1Key, {m.data(), 116});
    return m;
}

TEST_F(TwoEngines, OneSourceFloodingInitiationsGetsItsShareAndNeverLoadsTheResponder) {
    // A's initiation is held back while one address floods B, then arrives in the same second.
    drop = [](Node& from, const Datagram& d) { return from.address.port() == 40000 && d.type() == 1; };
    a.engine->initiateHandshake(0, clock.now(), a.out);
    pump();
    drop = nullptr;
    const auto fresh = a.out.sent.at(0).bytes;
    const auto junk = junkInitiation(b.engine->publicKey());
    const Endpoint flooder = endpoint("198.51.100.9", 7);
    auto flood = [&] {
        for (int i = 0; i < 5000; ++i) {  // 5,000 in half a second
            auto copy = junk;
            b.engine->handleDatagram(copy, flooder, clock.now(), b.out);
            clock.advance(100us);
        }
    };
    // Under load each handled message costs a cookie reply: a bucket's burst plus its refill.
    b.engine->setUnderLoad(true);
    flood();
    EXPECT_GE(b.out.count(3), 10);
    EXPECT_LE(b.out.count(3), 10 + 10);
    b.engine->setUnderLoad(false);
    b.out.outbox.clear();
    const int cookies = b.out.count(3);
    // Not under load: the flood alone, in a second of its own, must not make it so, or A would
    // get a cookie instead.
    clock.advance(1s);
    flood();
    auto copy = fresh;
    b.engine->handleDatagram(copy, a.address, clock.now(), b.out);
    EXPECT_EQ(b.out.count(3), cookies);
    EXPECT_EQ(b.out.count(2), 1);
    pump();
    EXPECT_TRUE(sendsAtOnce(a, ipv4("10.0.0.1", "10.0.0.2", 40)));
}

TEST_F(TwoEngines, AValidCookieDoesNotLiftItsSourcesShare) {
    b.engine->setUnderLoad(true);
    // A's first initiation gets a cookie; its retransmission carries a valid mac2. Hold that.
    drop = [](Node& from, const Datagram& d) { return from.address.port() == 40000 && d.type() == 1 && hasMac2(d.bytes); };
    a.engine->initiateHandshake(0, clock.now(), a.out);
    pump();
    ASSERT_EQ(b.out.count(3), 1);
    runFor(5400ms);
    ASSERT_EQ(a.out.count(1), 2);
    const auto withCookie = a.out.sent.back().bytes;
    ASSERT_TRUE(hasMac2(withCookie));
    // The first initiation again and again from A's address empties the address's bucket.
    for (int i = 0; i < 100; ++i) {
        auto copy = a.out.sent.at(0).bytes;
        b.engine->handleDatagram(copy, a.address, clock.now(), b.out);
    }
    EXPECT_LE(b.out.count(3), 1 + 10);
    const int responses = b.out.count(2);
    auto copy = withCookie;
    b.engine->handleDatagram(copy, a.address, clock.now(), b.out);
    EXPECT_EQ(b.out.count(2), responses) << "handled past the source's share";
    // One interval later there is a token again.
    clock.advance(50ms);
    copy = withCookie;
    b.engine->handleDatagram(copy, a.address, clock.now(), b.out);
    EXPECT_EQ(b.out.count(2), responses + 1);
}

TEST_F(TwoEngines, FollowsTheInitiatorToANewAddress) {
    connect();
    a.address = endpoint("203.0.113.9", 41000);  // the initiator's address changes
    send(a, ipv4("10.0.0.1", "10.0.0.2", 40));
    EXPECT_EQ(b.engine->stats().at(0).endpoint, a.address);
    send(b, ipv4("10.0.0.2", "10.0.0.1", 40));
    EXPECT_EQ(b.out.sent.back().to, a.address);
    EXPECT_EQ(a.out.packets.size(), 1u);
}

TEST_F(TwoEngines, DropsPacketsOutsideTheAllowedIpsInEachDirection) {
    connect();
    // Outbound: no peer holds the destination.
    const std::size_t sent = a.out.sent.size();
    send(a, ipv4("10.0.0.1", "10.9.9.9", 40));
    EXPECT_EQ(a.out.sent.size(), sent);
    // Inbound: B sends a packet whose source is not among B's allowed IPs at A.
    send(b, ipv4("10.7.7.7", "10.0.0.1", 40));
    EXPECT_EQ(b.out.count(4), 1);  // it did travel
    EXPECT_TRUE(a.out.packets.empty());
    send(b, ipv4("10.0.0.2", "10.0.0.1", 40));
    EXPECT_EQ(a.out.packets.size(), 1u);
}

TEST_F(TwoEngines, ResponderWaitsForConfirmationBeforeSending) {
    // A's confirming keepalive is lost; B has only its unconfirmed keypair.
    drop = [](Node& from, const Datagram& d) { return from.address.port() == 40000 && d.type() == 4; };
    a.engine->initiateHandshake(0, clock.now(), a.out);
    pump();
    ASSERT_EQ(b.out.count(2), 1);
    send(b, ipv4("10.0.0.2", "10.0.0.1", 40));
    EXPECT_EQ(b.out.count(4), 0);
    EXPECT_EQ(b.out.count(1), 0);  // nor does it race the confirmation with a handshake of its own
    // The first transport packet from A confirms the keypair and releases B's queue.
    drop = nullptr;
    send(a, ipv4("10.0.0.1", "10.0.0.2", 40));
    EXPECT_EQ(b.out.count(4), 1);
    EXPECT_EQ(a.out.packets.size(), 1u);
}

TEST_F(TwoEngines, ErasesKeysAfter540SecondsOfSilence) {
    connect();
    send(b, ipv4("10.0.0.2", "10.0.0.1", 40));
    runFor(539s);
    EXPECT_GT(a.engine->stats().at(0).keypairs, 0);
    EXPECT_GT(b.engine->stats().at(0).keypairs, 0);
    runFor(2s);
    EXPECT_EQ(a.engine->stats().at(0).keypairs, 0);
    EXPECT_EQ(b.engine->stats().at(0).keypairs, 0);
    EXPECT_EQ(a.engine->nextDeadline(), std::nullopt);
    // A new packet starts over with a new handshake.
    send(a, ipv4("10.0.0.1", "10.0.0.2", 40));
    EXPECT_EQ(b.out.packets.size(), 2u);
}

TEST_F(TwoEngines, SendsKeepalivesAndPersistentKeepalives) {
    build([](EngineConfig& c) { c.peers[0].persistentKeepalive = 25; }, {});
    connect();
    const int before = b.out.count(4);
    runFor(11s);  // B received data and sent nothing for 10 s: one keepalive
    EXPECT_EQ(b.out.count(4), before + 1);
    EXPECT_EQ(b.out.sent.back().bytes.size(), 32u);
    const int fromA = a.out.count(4);
    runFor(60s);  // A: one keepalive every 25 s without sending
    EXPECT_EQ(a.out.count(4), fromA + 2);
}

TEST_F(TwoEngines, IgnoresBadInputWithoutAnswering) {
    connect();
    const auto& init = a.out.sent.front().bytes;  // a valid initiation, already used
    std::vector<std::vector<std::uint8_t>> inputs = {
        {}, {1}, {4, 0, 0, 0}, std::vector<std::uint8_t>(148, 1), std::vector<std::uint8_t>(92, 2),
        std::vector<std::uint8_t>(64, 3), std::vector<std::uint8_t>(31, 4), std::vector<std::uint8_t>(2000, 4),
        init,  // replayed: its time stamp is not newer
    };
    auto badMac1 = init;
    badMac1[120] ^= 1;
    inputs.push_back(badMac1);
    auto badBody = init;
    badBody[50] ^= 1;  // mac1 recomputed would be needed; as is, mac1 fails too
    inputs.push_back(badBody);
    auto reserved = init;
    reserved[2] = 1;
    inputs.push_back(reserved);
    auto transport = a.out.sent.back().bytes;  // valid transport, one bit flipped in the tag
    transport.back() ^= 1;
    inputs.push_back(transport);
    const std::size_t sent = b.out.sent.size(), packets = b.out.packets.size();
    for (auto& in : inputs) {
        b.engine->handleDatagram(in, endpoint("198.51.100.1", 1), clock.now(), b.out);
        EXPECT_EQ(b.out.sent.size(), sent) << "input of " << in.size() << " bytes";
    }
    EXPECT_EQ(b.out.packets.size(), packets);
    EXPECT_EQ(b.engine->stats().at(0).endpoint, a.address);  // nothing unauthenticated roams
}

TEST_F(TwoEngines, KeyLogHookGivesTheInitiatorsKeys) {
    std::vector<std::array<std::uint8_t, 32>> logged;
    a.engine->setKeyLogHook([&](const HandshakeKeyLog& k) {
        for (auto s : {k.localStaticPrivate, k.remoteStaticPublic, k.localEphemeralPrivate, k.presharedKey}) {
            std::array<std::uint8_t, 32> copy;
            std::copy(s.begin(), s.end(), copy.begin());
            logged.push_back(copy);
        }
    });
    connect();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(PrivateKey(logged[0]).derivedPublicKey(), a.engine->publicKey());
    EXPECT_EQ(PublicKey(logged[1]), b.engine->publicKey());
    const auto ephemeralPublic = PrivateKey(logged[2]).derivedPublicKey().rawValue();
    EXPECT_TRUE(std::equal(ephemeralPublic.begin(), ephemeralPublic.end(), a.out.sent[0].bytes.begin() + 8));
    EXPECT_EQ(PreSharedKey(logged[3]), *psk);
}

TEST(TunnelEngineConfig, RefusesUnusableConfigurations) {
    ManualClock clock;
    OpenSslRandom random;
    const PrivateKey own = PrivateKey::generate();
    const PublicKey other = PrivateKey::generate().derivedPublicKey();
    const PublicKey lowOrder(PublicKey::Bytes{});
    struct Case {
        std::vector<PublicKey> peers;
        bool ok;
    };
    const Case cases[] = {
        {{other}, true}, {{other, other}, false}, {{own.derivedPublicKey()}, false}, {{lowOrder}, false}, {{}, true}};
    for (const Case& c : cases) {
        EngineConfig config{own, std::nullopt, {}};
        for (const auto& p : c.peers) config.peers.push_back({p, std::nullopt, {}, std::nullopt, std::nullopt});
        auto made = TunnelEngine::create(config, random, clock.now(), clock.wallNow());
        EXPECT_EQ(bool(made.engine), c.ok) << made.error;
        EXPECT_EQ(made.error.empty(), c.ok);
    }
}

}  // namespace
}  // namespace quilvex::tunnel

// Fuzzes the tunnel engine past authentication: two engines with paired keys and one manual
// clock pass the input's packets through a real session, so the fuzzer drives the code that
// runs after a datagram authenticates (padding, inner length, allowed IPs, timers, rekeying)
// rather than stopping at mac1 or the AEAD tag.
//
// The input is a run of steps, each one byte of kind and two of length (little-endian, up to
// 2,047), then that many bytes:
//   kind % 3 == 0: A sends the bytes as an IP packet towards B
//   kind % 3 == 1: B sends them towards A
//   kind % 3 == 2: the clock moves on by the first byte's seconds and the timers run
// Rules checked for every step, against a reading of the IP header written here: a packet
// leaves only if it is IPv4 or IPv6 whose length fits and whose destination is among the
// sender's routes; it is delivered only if its source is among the receiver's allowed IPs for
// the sender; what is delivered is exactly the packet's bytes up to its own length, once; the
// datagram that carried it is 32 bytes plus the packet padded to 16 (never past the MTU); and
// moving the clock delivers nothing, as nothing may wait for a handshake past the step that
// sent it. Every engine is new for each input, so a finding reproduces from its input alone.
#include "tunnel-data/TunnelEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using namespace quilvex;
using namespace quilvex::tunnel;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tunnel round trip broke a rule: %s\n", what);
    std::abort();
}

class CountingRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<std::uint8_t>(state_ >> 56);
        }
    }

private:
    std::uint64_t state_ = 7;
};

struct Side final : TunnelSink {
    std::unique_ptr<TunnelEngine> engine;
    Endpoint address;
    std::deque<Bytes> outbox;
    std::vector<Bytes> transport;  // data datagrams sent during the current step
    std::vector<Bytes> written;    // packets written during the current step
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> bytes) override {
        outbox.emplace_back(bytes.begin(), bytes.end());
        if (bytes.size() > 32 && bytes[0] == 4) transport.emplace_back(bytes.begin(), bytes.end());
    }
    void writePacket(std::span<const std::uint8_t> packet) override { written.emplace_back(packet.begin(), packet.end()); }
};

constexpr std::uint32_t kMtu = 1420;

// A's side of the tunnel is 10.1.0.0/16 and fd01::/16, B's 10.0.0.0/8 and fd00::/8 (which holds
// A's: longest prefix first, A's routes still send 10.1.x.x to B; B's check refuses it as a source).
struct World {
    CountingRandom random;
    SteadyTime now{std::chrono::hours(1000)};
    Side a, b;

    // The keys once per process: deriving a public key is the slowest step of all.
    struct Keys {
        PrivateKey a{PrivateKey::Bytes{0x31, 0x31, 0x31, 0x31}}, b{PrivateKey::Bytes{0x42, 0x42, 0x42, 0x42}};
        PublicKey publicA = a.derivedPublicKey(), publicB = b.derivedPublicKey();
    };

    World() {
        static const Keys keys;
        const PrivateKey& keyA = keys.a;
        const PrivateKey& keyB = keys.b;
        a.address = Endpoint(boost::asio::ip::make_address("192.0.2.1"), 40000);
        b.address = Endpoint(boost::asio::ip::make_address("192.0.2.2"), 51820);
        EngineConfig ca{keyA, std::nullopt, {}, kMtu};
        ca.peers.push_back({keys.publicB, std::nullopt,
                            {*IpPrefix::parse("10.0.0.0/8"), *IpPrefix::parse("fd00::/8")}, b.address, 25});
        EngineConfig cb{keyB, 51820, {}, kMtu};
        cb.peers.push_back({keys.publicA, std::nullopt,
                            {*IpPrefix::parse("10.1.0.0/16"), *IpPrefix::parse("fd01::/16")}, a.address, std::nullopt});
        const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        a.engine = std::move(TunnelEngine::create(ca, random, now, wall).engine);
        b.engine = std::move(TunnelEngine::create(cb, random, now, wall).engine);
        if (!a.engine || !b.engine) fail("set-up");
    }

    void pump() {
        for (int round = 0; round < 64; ++round) {
            bool moved = false;
            for (Side* from : {&a, &b}) {
                Side& to = from == &a ? b : a;
                while (!from->outbox.empty()) {
                    Bytes d = std::move(from->outbox.front());
                    from->outbox.pop_front();
                    to.engine->handleDatagram(d, from->address, now, to);
                    moved = true;
                }
            }
            if (!moved) return;
        }
        fail("the engines never went quiet");
    }

    void advance(std::chrono::seconds by) {
        const SteadyTime target = now + by;
        for (;;) {
            std::optional<SteadyTime> next;
            for (Side* s : {&a, &b})
                if (auto d = s->engine->nextDeadline(); d && (!next || *d < *next)) next = d;
            if (!next || *next > target) break;
            if (*next > now) now = *next;
            for (Side* s : {&a, &b}) s->engine->handleTimers(now, *s);
            pump();
        }
        now = target;
    }
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The packet's own length if it is one the engine must carry, else 0.
std::size_t ipLength(const Bytes& p) {
    if (p.size() >= 20 && p[0] >> 4 == 4) {
        const std::size_t n = be16(&p[2]);
        return n >= 20 && n <= p.size() ? n : 0;
    }
    if (p.size() >= 40 && p[0] >> 4 == 6) {
        const std::size_t n = 40 + std::size_t(be16(&p[4]));
        return n <= p.size() ? n : 0;
    }
    return 0;
}
// Whether an address (at `offset` in the packet) is on A's side of the tunnel.
bool onA(const Bytes& p, std::size_t offset) {
    return p[0] >> 4 == 4 ? p[offset] == 10 && p[offset + 1] == 1 : p[offset] == 0xfd && p[offset + 1] == 0x01;
}
bool onB(const Bytes& p, std::size_t offset) {
    return p[0] >> 4 == 4 ? p[offset] == 10 : p[offset] == 0xfd;
}

void sendStep(World& w, Side& from, Side& to, const Bytes& packet) {
    const bool v4 = packet.size() >= 1 && packet[0] >> 4 == 4;
    const std::size_t length = ipLength(packet);
    const std::size_t src = v4 ? 12 : 8, dst = v4 ? 16 : 24;
    // Routes: A sends 10/8 and fd00::/8 to B; B sends only A's 10.1/16 and fd01::/16.
    const bool leaves = length && (&from == &w.a ? onB(packet, dst) : onA(packet, dst));
    const bool accepted = leaves && (&to == &w.b ? onA(packet, src) : onB(packet, src));
    from.engine->handlePacket(packet, w.now, from);
    w.pump();
    if (to.written.size() > (accepted ? 1u : 0u)) fail("delivered a packet it had to drop, or more than one");
    if (accepted) {
        if (to.written.size() != 1) fail("dropped a packet it had to deliver");
        if (to.written[0] != Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length)))
            fail("delivered other bytes than were sent");
    }
    if (!leaves && !from.transport.empty()) fail("sent a packet it had no route for");
    if (leaves) {
        std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
        if (padded > kMtu) padded = std::max<std::size_t>(packet.size(), kMtu);
        bool sized = false;
        for (const auto& d : from.transport) sized |= d.size() == 32 + padded;
        if (!sized) fail("the datagram's size is not the padded packet's");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World w;
    // Start from an established session, as the datagram fuzzer does.
    w.a.engine->initiateHandshake(0, w.now, w.a);
    w.pump();
    for (std::size_t at = 0; at + 3 <= size;) {
        const std::uint8_t kind = data[at] % 3;
        const std::size_t length = std::min<std::size_t>((data[at + 1] | data[at + 2] << 8) & 2047, size - at - 3);
        const Bytes body(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        for (Side* s : {&w.a, &w.b}) {
            s->transport.clear();
            s->written.clear();
        }
        if (kind == 0) {
            sendStep(w, w.a, w.b, body);
        } else if (kind == 1) {
            sendStep(w, w.b, w.a, body);
        } else {
            w.advance(std::chrono::seconds(body.empty() ? 1 : body[0]));
            if (!w.a.written.empty() || !w.b.written.empty()) fail("a packet waited past its step");
        }
    }
    return 0;
}

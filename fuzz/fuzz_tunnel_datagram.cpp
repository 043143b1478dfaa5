// Fuzzes the tunnel engine's datagram input. A responder with an established session takes each
// input three ways: as it is, behind a valid transport header of its live keypair (so the
// decryption and replay paths run), and behind a handshake type byte. It must never crash,
// never write a packet, and never answer: nothing the fuzzer makes can authenticate, and the
// responder is not under load, so even a valid mac1 gets no cookie reply.
#include "tunnel-data/TunnelEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace quilvex;
using namespace quilvex::tunnel;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "tunnel engine broke a rule: %s\n", what);
    std::abort();
}

// Deterministic bytes so a crash reproduces from its input alone.
class CountingRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<std::uint8_t>(state_ >> 56);
        }
    }

private:
    std::uint64_t state_ = 1;
};

struct Capture final : TunnelSink {
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::size_t packets = 0;
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> bytes) override {
        datagrams.emplace_back(bytes.begin(), bytes.end());
    }
    void writePacket(std::span<const std::uint8_t>) override { ++packets; }
};

struct World {
    CountingRandom random;
    SteadyTime now{std::chrono::hours(1000)};
    Endpoint addressA{boost::asio::ip::make_address("192.0.2.1"), 40000};
    Endpoint addressB{boost::asio::ip::make_address("192.0.2.2"), 51820};
    std::unique_ptr<TunnelEngine> a, b;
    std::uint8_t liveIndex[4] = {};  // B's index for A's packets

    World() {
        PrivateKey::Bytes ka{}, kb{};
        ka[0] = 1;
        kb[0] = 2;
        const PrivateKey keyA(ka), keyB(kb);
        EngineConfig ca{keyA, std::nullopt, {}};
        ca.peers.push_back({keyB.derivedPublicKey(), std::nullopt, {*IpPrefix::parse("10.0.0.0/8")}, addressB,
                            std::nullopt});
        EngineConfig cb{keyB, 51820, {}};
        cb.peers.push_back({keyA.derivedPublicKey(), std::nullopt, {*IpPrefix::parse("0.0.0.0/0")}, std::nullopt,
                            std::nullopt});
        const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
        a = std::move(TunnelEngine::create(ca, random, now, wall).engine);
        b = std::move(TunnelEngine::create(cb, random, now, wall).engine);
        if (!a || !b) fail("set-up");
        Capture s;
        a->initiateHandshake(0, now, s);
        auto init = s.datagrams.at(0);
        s.datagrams.clear();
        b->handleDatagram(init, addressA, now, s);
        auto response = s.datagrams.at(0);
        s.datagrams.clear();
        a->handleDatagram(response, addressB, now, s);
        auto keepalive = s.datagrams.at(0);
        std::memcpy(liveIndex, keepalive.data() + 4, 4);
        b->handleDatagram(keepalive, addressA, now, s);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    Capture out;
    std::vector<std::uint8_t> buffer(data, data + size);
    world.b->handleDatagram(buffer, world.addressA, world.now, out);

    // Behind a live transport header.
    buffer.assign(16, 0);
    buffer[0] = 4;
    std::memcpy(buffer.data() + 4, world.liveIndex, 4);
    buffer.insert(buffer.end(), data, data + size);
    world.b->handleDatagram(buffer, world.addressA, world.now, out);

    // As each handshake message type, reserved bytes zero.
    for (std::uint8_t type : {1, 2, 3}) {
        buffer.assign(data, data + size);
        if (buffer.size() >= 4) {
            buffer[0] = type;
            buffer[1] = buffer[2] = buffer[3] = 0;
        }
        world.b->handleDatagram(buffer, world.addressA, world.now, out);
    }
    if (!out.datagrams.empty()) fail("answered a datagram that did not authenticate");
    if (out.packets) fail("wrote a packet from a datagram that did not authenticate");
    return 0;
}

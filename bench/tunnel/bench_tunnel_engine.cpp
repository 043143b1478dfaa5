// One core, these figures:
//   BM_ResponderHandshakes      initiations a responder turns into responses per second
//   BM_OpenSslChaChaPoly/plain/1424
//                               OpenSSL's ChaCha20-Poly1305 sealing 1,424-byte records, as TLS
//                               drives it (a new nonce per record on a keyed context)
//   BM_OpenSslChaChaPoly/cleared/1424
//                               the same with the vector registers' upper halves cleared after
//                               each record, as the engine does (OpenSSL leaves them in use, and
//                               the SSE code after it then runs slower)
//   BM_EngineTransport/1424     the engine encrypting a 1,424-byte IP packet and the peer
//                               engine decrypting it, both on this core: bytes/s of packets
// The tunnel's goal is a transport rate of at least half OpenSSL's.
#include "tunnel-data/TunnelEngine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace {

using namespace quilvex;
using namespace quilvex::tunnel;
using namespace std::chrono_literals;

struct Capture final : TunnelSink {
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::size_t packets = 0;
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> bytes) override {
        datagrams.emplace_back(bytes.begin(), bytes.end());
    }
    void writePacket(std::span<const std::uint8_t>) override { ++packets; }
};

// The last datagram copied into a reused buffer: what a sendmmsg batch would hold.
struct Wire final : TunnelSink {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagramSize);
    std::size_t size = 0;
    std::size_t packets = 0;
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> bytes) override {
        std::memcpy(buffer.data(), bytes.data(), bytes.size());
        size = bytes.size();
    }
    void writePacket(std::span<const std::uint8_t>) override { ++packets; }
};

struct Pair {
    OpenSslRandom random;
    SteadyTime now = std::chrono::steady_clock::now();
    Endpoint addressA{boost::asio::ip::make_address("192.0.2.1"), 40000};
    Endpoint addressB{boost::asio::ip::make_address("192.0.2.2"), 51820};
    std::unique_ptr<TunnelEngine> a, b;

    Pair() {
        const PrivateKey keyA = PrivateKey::generate(), keyB = PrivateKey::generate();
        EngineConfig ca{keyA, std::nullopt, {}};
        ca.peers.push_back({keyB.derivedPublicKey(), std::nullopt, {*IpPrefix::parse("10.0.0.2/32")}, addressB,
                            std::nullopt});
        EngineConfig cb{keyB, 51820, {}};
        cb.peers.push_back({keyA.derivedPublicKey(), std::nullopt, {*IpPrefix::parse("10.0.0.1/32")}, std::nullopt,
                            std::nullopt});
        // The benchmark measures the full handshake, never the cookie shortcut.
        cb.handshakeLoadThreshold = ~std::uint32_t{0};
        a = std::move(TunnelEngine::create(ca, random, now, std::chrono::system_clock::now()).engine);
        b = std::move(TunnelEngine::create(cb, random, now, std::chrono::system_clock::now()).engine);
    }

    // A fresh initiation from A: each one later (and so with a newer time stamp) than the last.
    std::vector<std::uint8_t> nextInitiation(Capture& sink) {
        sink.datagrams.clear();
        now += 6s;
        a->handleTimers(now, sink);
        if (sink.datagrams.empty()) a->initiateHandshake(0, now, sink);
        return sink.datagrams.back();
    }
};

void BM_ResponderHandshakes(benchmark::State& state) {
    Pair pair;
    Capture fromA, fromB;
    std::vector<std::vector<std::uint8_t>> initiations;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == initiations.size()) {
            state.PauseTiming();
            initiations.clear();
            for (int i = 0; i < 512; ++i) initiations.push_back(pair.nextInitiation(fromA));
            next = 0;
            fromB.datagrams.clear();
            state.ResumeTiming();
        }
        pair.b->handleDatagram(initiations[next++], pair.addressA, pair.now, fromB);
    }
    if (fromB.datagrams.empty() || fromB.datagrams.back().size() != 92) state.SkipWithError("no response");
    state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResponderHandshakes)->Unit(benchmark::kMicrosecond);

#if defined(__x86_64__)
__attribute__((target("avx"))) void clearUpperHalves() { __builtin_ia32_vzeroupper(); }
bool canClear() { return __builtin_cpu_supports("avx"); }
#else
void clearUpperHalves() {}
bool canClear() { return false; }
#endif

void BM_OpenSslChaChaPoly(benchmark::State& state, bool cleared) {
    if (cleared && !canClear()) return state.SkipWithError("no AVX");
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::uint8_t key[32], nonce[12] = {}, tag[16];
    RAND_bytes(key, sizeof key);
    std::vector<std::uint8_t> record(size, 0x5a), out(size);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, out.data(), &len, record.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
        if (cleared) clearUpperHalves();
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_OpenSslChaChaPoly, plain, false)->Arg(1424);
BENCHMARK_CAPTURE(BM_OpenSslChaChaPoly, cleared, true)->Arg(1424);

// A handshake done and confirmed, and a 1,424-byte IPv4 packet from A to B.
std::vector<std::uint8_t> establish(Pair& pair, std::size_t size) {
    Capture setup;
    pair.a->initiateHandshake(0, pair.now, setup);
    auto init = setup.datagrams.back();
    setup.datagrams.clear();
    pair.b->handleDatagram(init, pair.addressA, pair.now, setup);
    auto response = setup.datagrams.back();
    setup.datagrams.clear();
    pair.a->handleDatagram(response, pair.addressB, pair.now, setup);
    auto keepalive = setup.datagrams.back();
    pair.b->handleDatagram(keepalive, pair.addressA, pair.now, setup);
    std::vector<std::uint8_t> packet(size, 0x42);
    packet[0] = 0x45;
    packet[2] = std::uint8_t(size >> 8);
    packet[3] = std::uint8_t(size);
    const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(packet.data() + 12, src, 4);
    std::memcpy(packet.data() + 16, dst, 4);
    return packet;
}

void BM_EngineEncrypt(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    Pair pair;
    Wire wire;
    const auto packet = establish(pair, size);
    for (auto _ : state) pair.a->handlePacket(packet, pair.now, wire);
    if (wire.size != size + kTransportOverhead) state.SkipWithError("not sent");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EngineEncrypt)->Arg(1424);

void BM_EngineTransport(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    Pair pair;
    Wire wire;
    const auto packet = establish(pair, size);
    for (auto _ : state) {
        pair.a->handlePacket(packet, pair.now, wire);
        pair.b->handleDatagram({wire.buffer.data(), wire.size}, pair.addressA, pair.now, wire);
    }
    if (wire.packets != static_cast<std::size_t>(state.iterations())) state.SkipWithError("packets lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EngineTransport)->Arg(1424);

}  // namespace

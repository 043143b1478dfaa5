// Key derivation against OpenSSL's X25519 on the same machine, Base64 key decoding, and
// parsing plus serializing a typical configuration.
#include "tunnel-config/keys/Keys.h"
#include "tunnel-config/keys/x25519.h"
#include "tunnel-config/text/ConfigText.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::array<std::uint8_t, 32>;

// Returns n keys of 32 random bytes each from OpenSSL's generator, so the benchmarks cycle through
// varied inputs instead of one repeated key.
std::vector<Bytes> randomKeys(std::size_t n) {
    std::vector<Bytes> keys(n);
    for (auto& k : keys) RAND_bytes(k.data(), 32);
    return keys;
}

void BM_DerivePublicKey_Quilvex(benchmark::State& state) {
    const auto keys = randomKeys(64);
    std::size_t i = 0;
    Bytes pub{};
    for (auto _ : state) {
        // The mask cycles through the 64-key pool: after index 63 comes 64 & 63 = 0, which works
        // because the pool size is a power of two.
        quilvex::curve25519_derive_public_key(pub.data(), keys[i++ & 63].data());
        // Keeps the compiler from dropping the derivation, whose result is otherwise never read.
        benchmark::DoNotOptimize(pub);
    }
}
BENCHMARK(BM_DerivePublicKey_Quilvex);

// OpenSSL through its public EVP interface, as an application would call it.
void BM_DerivePublicKey_OpenSSL(benchmark::State& state) {
    const auto keys = randomKeys(64);
    std::size_t i = 0;
    Bytes pub{};
    for (auto _ : state) {
        // A key object is built and freed on every iteration, so this figure includes OpenSSL's
        // allocation and setup as well as the derivation itself.
        EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys[i++ & 63].data(), 32);
        // len goes in as the buffer's capacity of 32 and comes back as the number of bytes
        // written.
        std::size_t len = pub.size();
        EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
        EVP_PKEY_free(pkey);
        benchmark::DoNotOptimize(pub);
    }
}
BENCHMARK(BM_DerivePublicKey_OpenSSL);

void BM_Base64Decode(benchmark::State& state) {
    const auto keys = randomKeys(64);
    // 45 characters per text: 32 bytes take 11 Base64 groups of 4, so 44 characters, plus the
    // terminating zero.
    std::vector<std::array<char, 45>> texts(keys.size());
    for (std::size_t n = 0; n < keys.size(); ++n) quilvex::key_encode_base64(texts[n].data(), keys[n].data());
    std::size_t i = 0;
    Bytes out{};
    for (auto _ : state) {
        bool ok = quilvex::key_decode_base64(out.data(), texts[i++ & 63].data());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Base64Decode);

void BM_PublicKeyFromBase64(benchmark::State& state) {
    // The key is encoded once outside the loop, so the loop times only decoding and building the
    // PublicKey.
    const std::string text = quilvex::PublicKey(randomKeys(1)[0]).base64Text();
    for (auto _ : state) {
        auto key = quilvex::PublicKey::fromBase64(text);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_PublicKeyFromBase64);

// One interface and one peer, each with the fields a common configuration carries, as the fixed
// input for the parse benchmarks.
const char* kTypical =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 10.2.0.2/32, fd00::2/128\n"
    "DNS = 10.2.0.1, 2606:4700:4700::1111\n"
    "MTU = 1420\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "Endpoint = vpn.example:51820\n"
    "PersistentKeepalive = 25\n";

void BM_ParseConfigText(benchmark::State& state) {
    for (auto _ : state) {
        auto c = quilvex::parseConfigText(kTypical, "quilvex");
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ParseConfigText);

void BM_ParseAndSerializeConfigText(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        // bytes adds up the length of every serialized text, so the reported throughput counts
        // output characters.
        const auto text = quilvex::configText(quilvex::parseConfigText(kTypical, "quilvex"));
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseAndSerializeConfigText);

// A text with many peers: the duplicate-key check must stay near-linear (it was quadratic:
// 100,000 peers took minutes).
void BM_ParseManyPeers(benchmark::State& state) {
    // state.range(0) is the peer count; each peer gets a distinct random public key.
    const auto keys = randomKeys(std::size_t(state.range(0)));
    std::string text = "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n";
    std::array<char, 45> b64{};
    for (const auto& k : keys) {
        quilvex::key_encode_base64(b64.data(), k.data());
        text += "[Peer]\nPublicKey = ";
        text += b64.data();
        text += "\n";
    }
    for (auto _ : state) {
        auto c = quilvex::parseConfigText(text, "quilvex");
        benchmark::DoNotOptimize(c);
    }
    // Together with Complexity(), this lets the library fit the measured times against the peer
    // count.
    state.SetComplexityN(state.range(0));
}
// Multiplier 10 over 1000 to 100000 runs three sizes: 1,000, 10,000 and 100,000 peers.
BENCHMARK(BM_ParseManyPeers)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

// Keys and their low-level routines, checked against RFC 7748 and against OpenSSL.
#include "tunnel-config/keys/Keys.h"
#include "tunnel-config/keys/x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

namespace quilvex {
namespace {

using Bytes = std::array<std::uint8_t, 32>;

// A string that fails to decode records a failure and yields zero bytes, so the rest of the test
// still runs.
Bytes fromHex(const std::string& hex) {
    auto key = PublicKey::fromHex(hex);
    EXPECT_TRUE(key.has_value()) << hex;
    return key ? key->rawValue() : Bytes{};
}

// Goes through PublicKey, whose hex form is lower case, as KeyHex checks.
std::string toHex(const Bytes& b) { return PublicKey(b).hexText(); }

// RAND_bytes returns 1 on success, and any other result is recorded as a failure.
Bytes randomBytes() {
    Bytes b;
    EXPECT_EQ(RAND_bytes(b.data(), 32), 1);
    return b;
}

// The output is zero-initialized, so any byte the routine leaves unwritten shows up as zero.
Bytes scalarmult(const Bytes& k, const Bytes& u) {
    Bytes out{};
    curve25519_scalarmult(out.data(), k.data(), u.data());
    return out;
}

// OpenSSL's public key for the same 32 raw bytes serves as the reference, and the key object is
// freed before returning.
Bytes opensslPublicKey(const Bytes& priv) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    EXPECT_NE(pkey, nullptr);
    Bytes pub{};
    std::size_t len = pub.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len), 1);
    EVP_PKEY_free(pkey);
    return pub;
}

// --- X25519

TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
    // Each vector gives a scalar, a u value and the expected output, all as hex of the 32 encoded
    // bytes.
    struct Vector {
        const char* scalar;
        const char* u;
        const char* out;
    } vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The top bit of this u is set: it must be ignored.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& v : vectors)
        EXPECT_EQ(toHex(scalarmult(fromHex(v.scalar), fromHex(v.u))), v.out) << v.scalar;
}

// Each side derives its public key, and scalar multiplication with the other side's public key
// must give the same shared value.
TEST(X25519, Rfc7748DiffieHellmanExample) {
    const Bytes alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const Bytes alicePub = PrivateKey(alice).derivedPublicKey().rawValue();
    const Bytes bobPub = PrivateKey(bob).derivedPublicKey().rawValue();
    EXPECT_EQ(toHex(alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(toHex(scalarmult(alice, bobPub)), shared);
    EXPECT_EQ(toHex(scalarmult(bob, alicePub)), shared);
}

// Each round sets k to X25519(k, u) and u to the old k, starting with both at 9. The result is
// checked after round 1 and after round 1000.
TEST(X25519, Rfc7748IteratedToOneThousand) {
    Bytes k{}, u{};
    k[0] = 9;
    u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        const Bytes next = scalarmult(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// The private keys are random and unclamped, and 3000 of them must give the same public key as
// OpenSSL.
TEST(X25519, DerivationMatchesOpenSslForRandomKeys) {
    for (int i = 0; i < 3000; ++i) {
        const Bytes priv = randomBytes();  // unclamped: both sides clamp
        Bytes pub{};
        curve25519_derive_public_key(pub.data(), priv.data());
        ASSERT_EQ(toHex(pub), toHex(opensslPublicKey(priv))) << "private key " << toHex(priv);
    }
}

TEST(X25519, SharedSecretMatchesOpenSslForRandomPoints) {
    // Arbitrary 32-byte u values, including non-canonical ones at or above 2^255 - 19.
    std::vector<Bytes> points;
    for (int i = 0; i < 200; ++i) points.push_back(randomBytes());
    Bytes p = fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // 2^255 - 19
    points.push_back(p);
    p[0] = 0xee;  // p + 1
    points.push_back(p);
    points.push_back(fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
    // OpenSSL computes the expected result with its derive calls, and all three objects are freed
    // before the comparison.
    for (const Bytes& u : points) {
        const Bytes k = randomBytes();
        EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32);
        EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
        ASSERT_TRUE(mine && peer);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
        Bytes expected{};
        std::size_t len = 32;
        const bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                        EVP_PKEY_derive(ctx, expected.data(), &len) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(mine);
        EVP_PKEY_free(peer);
        // OpenSSL refuses an all-zero result (a small-order point); the raw function returns it.
        if (!ok) expected = Bytes{};
        EXPECT_EQ(toHex(scalarmult(k, u)), toHex(expected)) << "u " << toHex(u);
    }
}

// Setting the three low bits and the top bit and clearing bit 6 makes clamping change both ends of
// the key. Equal results show the routine clamps internally, and the unchanged input shows it
// clamps a copy.
TEST(X25519, UnclampedPrivateKeyGivesPublicKeyOfItsClampedForm) {
    for (int i = 0; i < 20; ++i) {
        Bytes unclamped = randomBytes();
        unclamped[0] |= 0x07;
        unclamped[31] |= 0x80;
        unclamped[31] &= static_cast<std::uint8_t>(~0x40);
        Bytes clamped = unclamped;
        clamped[0] &= 0xf8;
        clamped[31] = static_cast<std::uint8_t>((clamped[31] & 0x3f) | 0x40);
        const Bytes before = unclamped;
        Bytes a{}, b{};
        curve25519_derive_public_key(a.data(), unclamped.data());
        curve25519_derive_public_key(b.data(), clamped.data());
        EXPECT_EQ(a, b);
        EXPECT_EQ(unclamped, before) << "the caller's key must not change";
    }
}

// A generated key has its three low bits clear and a top byte between 0x40 and 0x7f. The set must
// reach 500, so no key repeats.
TEST(X25519, GeneratedKeysAreClampedAndDistinct) {
    std::set<Bytes> seen;
    for (int i = 0; i < 500; ++i) {
        Bytes k{};
        curve25519_generate_private_key(k.data());
        EXPECT_EQ(k[0] % 8, 0);
        EXPECT_GE(k[31], 0x40);
        EXPECT_LE(k[31], 0x7f);
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 500u);
    const PrivateKey generated = PrivateKey::generate();
    EXPECT_EQ(generated.rawValue()[0] & 7, 0);
    EXPECT_EQ(generated.derivedPublicKey().rawValue(), opensslPublicKey(generated.rawValue()));
}

// A random source that always reports failure.
bool failingSource(std::uint8_t*, std::size_t) { return false; }

// Generation from a failing source must abort with an assertion that names the random call. The
// backslashes escape parentheses because the death-test message is a regular expression.
TEST(X25519DeathTest, FailedRandomSourceStopsTheProcess) {
    std::uint8_t key[32];
    EXPECT_DEATH(detail::curve25519_generate_private_key_from(key, failingSource),
                 "curve25519_generate_private_key: Assertion `CCRandomGenerateBytes\\(private_key, "
                 "32\\) == kCCSuccess' failed");
}

// --- Base64

TEST(KeyBase64, MatchesOpenSslEncodingAndRoundTrips) {
    // The buffer is prefilled with 'x', so a missing terminator or a short write would make the
    // string comparison fail.
    for (int i = 0; i < 2000; ++i) {
        const Bytes raw = randomBytes();
        char mine[45];
        std::memset(mine, 'x', sizeof mine);
        key_encode_base64(mine, raw.data());
        unsigned char theirs[45] = {};
        ASSERT_EQ(EVP_EncodeBlock(theirs, raw.data(), 32), 44);
        ASSERT_STREQ(mine, reinterpret_cast<const char*>(theirs));
        Bytes back{};
        ASSERT_TRUE(key_decode_base64(back.data(), mine));
        ASSERT_EQ(back, raw);
    }
}

// Every byte value in every character position: accepted exactly for the alphabet (and, in
// the last significant position, only for characters whose two low bits are zero).
TEST(KeyBase64, EveryCharacterInEveryPosition) {
    // 32 bytes are 256 bits, and 43 base64 characters carry 258 bits. The two low bits of
    // character 42 therefore carry nothing and must be zero, and position 43 is the padding.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string base = PublicKey(randomBytes()).base64Text();
    for (int pos = 0; pos < 43; ++pos) {
        // Byte 0 is skipped, because it would end the C string early.
        for (int c = 1; c < 256; ++c) {
            std::string text = base;
            text[pos] = static_cast<char>(c);
            const auto index = alphabet.find(static_cast<char>(c));
            bool expected = index != std::string::npos;
            if (pos == 42) expected = expected && (index & 3) == 0;
            Bytes out{};
            ASSERT_EQ(key_decode_base64(out.data(), text.c_str()), expected)
                << "position " << pos << " byte " << c;
            if (expected) {
                // An accepted text must encode back to itself, which shows that each key has
                // exactly one valid text.
                ASSERT_EQ(PublicKey(out).base64Text(), text);
            }
        }
    }
}

TEST(KeyBase64, RejectsWrongShapes) {
    const std::string good = PublicKey(randomBytes()).base64Text();
    // The "B=" case differs from this text only in character 42, which isolates the rule about
    // unused bits.
    const std::string canonicalEnd = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {good.substr(0, 43), "43 characters without the padding"},
        {good + "=", "45 characters"},
        {good + "A", "45 characters"},
        {good.substr(0, 42) + "==", "two padding characters"},
        {good.substr(0, 43) + "A", "no padding character"},
        {"", "empty"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", "non-zero bits below the key in character 42"},
        {"-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "URL-safe minus"},
        {"_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "URL-safe underscore"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA A=", "space inside"},
    };
    ASSERT_TRUE(PublicKey::fromBase64(canonicalEnd).has_value());
    for (const auto& c : cases) {
        Bytes out{};
        EXPECT_FALSE(key_decode_base64(out.data(), c.text.c_str())) << c.why;
        EXPECT_FALSE(PublicKey::fromBase64(c.text).has_value()) << c.why;
    }
    // A NUL inside the text: the C routine sees a shorter text; the key type sees the whole.
    std::string withNul = good;
    withNul[10] = '\0';
    EXPECT_FALSE(PublicKey::fromBase64(withNul).has_value());
    EXPECT_FALSE(PublicKey::fromBase64(good + std::string(1, '\0')).has_value());
}

// --- Hexadecimal

TEST(KeyHex, EncodesLowerCaseAndAcceptsEitherCase) {
    // The encoder must match snprintf's lower-case "%02x". Upper-case text must decode to the same
    // bytes and encode back in lower case.
    for (int i = 0; i < 200; ++i) {
        const Bytes raw = randomBytes();
        char hex[65];
        key_encode_hex(hex, raw.data());
        std::string expected;
        for (auto b : raw) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            expected += two;
        }
        ASSERT_EQ(std::string(hex), expected);
        std::string upper = expected;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto key = PreSharedKey::fromHex(upper);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(key->rawValue(), raw);
        EXPECT_EQ(key->hexText(), expected);
    }
}

// Every byte at the first, second and last position is accepted exactly when it is a hex digit in
// either case. Lengths 63, 65 and 0 are rejected.
TEST(KeyHex, EveryCharacterAndWrongLengths) {
    const std::string base(64, '0');
    const std::string digits = "0123456789abcdefABCDEF";
    for (int c = 1; c < 256; ++c) {
        for (int pos : {0, 1, 63}) {
            std::string text = base;
            text[pos] = static_cast<char>(c);
            Bytes out{};
            ASSERT_EQ(key_decode_hex(out.data(), text.c_str()), digits.find(static_cast<char>(c)) != std::string::npos)
                << "byte " << c;
        }
    }
    Bytes out{};
    EXPECT_FALSE(key_decode_hex(out.data(), std::string(63, 'a').c_str()));
    EXPECT_FALSE(key_decode_hex(out.data(), std::string(65, 'a').c_str()));
    EXPECT_FALSE(key_decode_hex(out.data(), ""));
    EXPECT_FALSE(PublicKey::fromHex(std::string(63, 'a')).has_value());
}

// --- Key classes

TEST(Keys, RawValueMustBeThirtyTwoBytes) {
    // Only exactly 32 bytes are accepted; 31, 33 and an empty input all give no key.
    const std::vector<std::uint8_t> b31(31, 1), b32(32, 1), b33(33, 1);
    EXPECT_FALSE(PublicKey::fromRawValue(b31).has_value());
    EXPECT_FALSE(PublicKey::fromRawValue(b33).has_value());
    EXPECT_FALSE(PrivateKey::fromRawValue({}).has_value());
    ASSERT_TRUE(PublicKey::fromRawValue(b32).has_value());
    EXPECT_EQ(PublicKey::fromRawValue(b32)->base64Text(), "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
}

// Equality and hashing through BaseKey compare the raw bytes only, so keys of different kinds with
// the same bytes are equal and hash alike.
TEST(Keys, EqualityAndHashAcrossKinds) {
    const Bytes raw = randomBytes();
    const PublicKey pub(raw);
    const PrivateKey priv(raw);
    const PreSharedKey psk(raw);
    EXPECT_TRUE(static_cast<const BaseKey&>(pub) == static_cast<const BaseKey&>(priv));
    EXPECT_TRUE(static_cast<const BaseKey&>(psk) == static_cast<const BaseKey&>(pub));
    EXPECT_EQ(std::hash<BaseKey>{}(pub), std::hash<BaseKey>{}(priv));
    EXPECT_EQ(std::hash<PublicKey>{}(pub), std::hash<PreSharedKey>{}(psk));
    // Any single differing bit makes keys unequal.
    for (int byte = 0; byte < 32; ++byte) {
        // All 256 single-bit flips must make both the raw routine and the key type report the keys
        // as unequal.
        for (int bit = 0; bit < 8; ++bit) {
            Bytes other = raw;
            other[byte] ^= static_cast<std::uint8_t>(1 << bit);
            ASSERT_FALSE(key_equal_ct(raw.data(), other.data()));
            ASSERT_FALSE(PublicKey(other) == pub);
        }
    }
    EXPECT_TRUE(key_equal_ct(raw.data(), raw.data()));
    // Two equal keys must collapse into one set entry, which shows that hash and equality agree.
    std::unordered_set<PublicKey> set{pub, PublicKey(raw)};
    EXPECT_EQ(set.size(), 1u);
}

TEST(Keys, TextFormsRoundTrip) {
    // 32 bytes give 44 base64 characters and 64 hex characters, and both texts must decode back to
    // the same key.
    const PrivateKey priv = PrivateKey::generate();
    ASSERT_EQ(priv.base64Text().size(), 44u);
    ASSERT_EQ(priv.hexText().size(), 64u);
    EXPECT_EQ(PrivateKey::fromBase64(priv.base64Text()), priv);
    EXPECT_EQ(PrivateKey::fromHex(priv.hexText()), priv);
}

}  // namespace
}  // namespace quilvex

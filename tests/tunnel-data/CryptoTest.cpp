// The primitives against their RFCs' examples, the handshake core against the public Noise
// vectors, and the small pieces under the engine (replay window, allowed IPs, the handshake
// limit per source) by table.
#include "tunnel-data/TunnelEngine.h"
#include "tunnel-data/crypto/Primitives.h"
#include "tunnel-data/handshake/Handshake.h"
#include "tunnel-data/handshake/SourceLimiter.h"
#include "tunnel-data/routing/AllowedIps.h"
#include "tunnel-data/transport/ReplayWindow.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quilvex::tunnel {
namespace {

using crypto::Bytes;
using crypto::Key;

// Parses pairs of hex digits in either case; a trailing odd digit is dropped, and characters that
// are not hex are not checked.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(nibble(h[i]) << 4 | nibble(h[i + 1])));
    return out;
}
// Copies the parsed bytes into a zero-initialised 32-byte key, so a shorter input leaves the rest
// zero.
Key key(std::string_view h) {
    Key k{};
    const auto b = hex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }
// Lowercase hex, two digits per byte, high nibble first.
std::string toHex(Bytes b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

TEST(Primitives, ChaChaPolyMatchesRfc8439Section282) {
    const Key k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = hex("070000004041424344454647");
    const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
    const auto plain = text(kSunscreen);
    // Room for the ciphertext, which is as long as the plaintext, plus the 16-byte tag.
    std::vector<std::uint8_t> out(plain.size() + 16);
    // The one-shot form, with an explicit 12-byte nonce.
    ASSERT_TRUE(crypto::aeadSealNonce(out.data(), k, nonce.data(), plain, ad));
    EXPECT_EQ(toHex(out),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(Primitives, ChaChaPolyOpensRfc8439AppendixA5AndRefusesATamperedCopy) {
    // Its nonce is ours: 4 zero bytes, then the counter 0x0807060504030201 little-endian.
    const Key k = key("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const auto ad = hex("f33388860000000000004e91");
    auto sealed = hex(
        "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
        "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
        "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
        "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
        "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
        "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709beead9d67890cbb22392336fea1851f38");
    // The plaintext is the sealed length minus the 16-byte tag, and the counter stands in place of
    // the nonce.
    std::vector<std::uint8_t> plain(sealed.size() - 16);
    ASSERT_TRUE(crypto::aeadOpen(plain.data(), k, 0x0807060504030201ull, sealed, ad));
    const std::string s(plain.begin(), plain.end());
    EXPECT_EQ(s.substr(0, 40), "Internet-Drafts are draft documents vali");
    EXPECT_TRUE(s.ends_with("in progress./\xe2\x80\x9d"));
    // One bit flipped inside the ciphertext must make the tag check fail.
    sealed[10] ^= 1;
    EXPECT_FALSE(crypto::aeadOpen(plain.data(), k, 0x0807060504030201ull, sealed, ad));
}

TEST(Primitives, KeyedContextsAgreeWithTheOneShotFormAndRecoverFromARefusal) {
    const Key k = key("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    crypto::AeadContext sealer, opener;
    // The flag chooses sealing (true) or opening (false) for each context.
    ASSERT_TRUE(sealer.init(k, true));
    ASSERT_TRUE(opener.init(k, false));
    std::uint64_t counter = 7;
    // Empty, short, exactly one block, one past a block, and a larger packet; the counter goes up
    // once per size, so each size uses a new nonce.
    for (std::size_t size : {0u, 1u, 16u, 17u, 1424u}) {
        SCOPED_TRACE(size);
        // Sealed from its own buffer with the padding to 16 bytes added on the way.
        const std::size_t padding = (16 - size % 16) % 16;
        std::vector<std::uint8_t> packet(size);
        for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
        std::vector<std::uint8_t> plain = packet;
        // resize fills with zeros, which gives the padded plaintext the one-shot form is handed.
        plain.resize(size + padding);
        std::vector<std::uint8_t> expected(plain.size() + 16), sealed(plain.size() + 16), opened(plain.size());
        ASSERT_TRUE(crypto::aeadSeal(expected.data(), k, counter, plain, {}));
        // The context takes the unpadded packet plus the padding count and must produce exactly
        // the one-shot result.
        ASSERT_TRUE(sealer.seal(sealed.data(), counter, packet, padding));
        EXPECT_EQ(sealed, expected);
        // A tampered tag, then a wrong counter: refused, and the context opens the next one.
        sealed.back() ^= 1;
        EXPECT_FALSE(opener.open(opened.data(), counter, sealed));
        sealed.back() ^= 1;
        // The right tag under the wrong counter means a different nonce, so it fails too.
        EXPECT_FALSE(opener.open(opened.data(), counter + 1, sealed));
        // Output and input share one buffer; the first plain.size() bytes then hold the padded
        // plaintext.
        ASSERT_TRUE(opener.open(sealed.data(), counter, sealed));  // in place
        EXPECT_EQ(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + static_cast<long>(plain.size())), plain);
        ++counter;
    }
}

TEST(Primitives, Blake2sMatchesRfc7693AppendixB) {
    Key out;
    crypto::hash(out, {text("abc")});
    EXPECT_EQ(toHex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Parts are one message.
    Key split;
    // The empty middle part must change nothing.
    crypto::hash(split, {text("a"), text(""), text("bc")});
    EXPECT_EQ(split, out);
}

TEST(Primitives, HChaChaAndXChaChaPolyMatchTheXChaChaDraft) {
    Key sub;
    const auto nonce16 = hex("000000090000004a0000000031415927");
    // The 32-byte subkey is derived from the key and a 16-byte nonce.
    crypto::hchacha20(sub, key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), nonce16.data());
    EXPECT_EQ(toHex(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

    const Key k = key("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
    const auto plain = text(kSunscreen);
    std::vector<std::uint8_t> out(plain.size() + 16);
    // The extended form takes a 24-byte nonce.
    ASSERT_TRUE(crypto::xaeadSeal(out.data(), k, nonce.data(), plain, ad));
    EXPECT_EQ(toHex(out),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
              "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
              "21f9664c97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
    std::vector<std::uint8_t> back(plain.size());
    ASSERT_TRUE(crypto::xaeadOpen(back.data(), k, nonce.data(), out, ad));
    EXPECT_EQ(back, plain);
    // Tampering with the last byte of the tag must make the open fail.
    out.back() ^= 1;
    EXPECT_FALSE(crypto::xaeadOpen(back.data(), k, nonce.data(), out, ad));
}

TEST(Primitives, X25519MatchesRfc7748) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* result;
    };
    const Case cases[] = {
        // Section 5.2.
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Section 6.1: both sides reach the same secret.
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    // Each case is one scalar times one u-coordinate; when dh returns false, the scalar is
    // reported with the failure.
    for (const Case& c : cases) {
        Key out;
        ASSERT_TRUE(crypto::dh(out, key(c.scalar), key(c.u))) << c.scalar;
        EXPECT_EQ(toHex(out), c.result);
    }
    crypto::X25519Key alice;
    // Setting a private key derives its public key, which must equal the u-coordinate the fourth
    // case uses against the other scalar.
    ASSERT_TRUE(alice.set(key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
    EXPECT_EQ(toHex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // A low-order point gives the all-zero secret, which is refused.
    Key out;
    EXPECT_FALSE(alice.dh(out, Key{}));
    EXPECT_TRUE(crypto::isZero(out));
}

TEST(Primitives, Tai64nIsBigEndianFromTwoToTheSixtyTwo) {
    std::uint8_t out[12];
    // 1,700,000,000.123456789 s in nanoseconds: the seconds, 0x6553f100, plus 2^62 fill the first
    // 8 bytes, and the nanoseconds, 123,456,789 = 0x075bcd15, fill the last 4.
    crypto::tai64n(out, 1'700'000'000'123'456'789);
    EXPECT_EQ(toHex({out, 12}), "400000006553f100075bcd15");
}

// The public Noise vectors for this pattern: its own protocol name and prologue, its payloads in
// place of the time stamp and the empty payload, then four transport messages.
TEST(HandshakeCore, MatchesTheNoiseIkpsk2Vectors) {
    // QUILVEX_SOURCE_DIR must name the source tree; the whole file is read, and only the first
    // vector is used.
    std::ifstream file(std::string(QUILVEX_SOURCE_DIR) + "/tests/tunnel-data/vectors/noise-ikpsk2-25519-chachapoly-blake2s.json");
    std::stringstream ss;
    ss << file.rdbuf();
    const auto v = boost::json::parse(ss.str()).at("vectors").at(0).as_object();
    auto str = [&](const char* name) { return std::string(v.at(name).as_string()); };
    const auto& messages = v.at("messages").as_array();
    // The hex bytes of one field of message i.
    auto msg = [&](std::size_t i, const char* field) { return hex(std::string(messages[i].at(field).as_string())); };

    const auto prologue = hex(str("init_prologue"));
    const Key psk = key(std::string(v.at("init_psks").at(0).as_string()));
    crypto::X25519Key initStatic, initEphemeral, respStatic, respEphemeral;
    ASSERT_TRUE(initStatic.set(key(str("init_static"))));
    ASSERT_TRUE(initEphemeral.set(key(str("init_ephemeral"))));
    ASSERT_TRUE(respStatic.set(key(str("resp_static"))));
    ASSERT_TRUE(respEphemeral.set(key(str("resp_ephemeral"))));
    // The remote static key the vector gives the initiator must be the responder's public key as
    // derived here.
    ASSERT_EQ(respStatic.publicKey(), key(str("init_remote_static")));
    Key ssInit, ssResp;
    // Each side computes the static-static secret itself and passes it to the handshake core.
    ASSERT_TRUE(initStatic.dh(ssInit, respStatic.publicKey()));
    ASSERT_TRUE(respStatic.dh(ssResp, initStatic.publicKey()));

    auto initiator = handshake::noiseStart(str("protocol_name"), prologue);
    auto responder = handshake::noiseStart(str("protocol_name"), prologue);

    const auto payload1 = msg(0, "payload");
    // The ephemeral key (32 bytes), the sealed static key (32 bytes plus a 16-byte tag), then the
    // payload with its tag.
    std::vector<std::uint8_t> m1(32 + 48 + payload1.size() + 16);
    ASSERT_TRUE(handshake::writeInitiation(initiator, initStatic, respStatic.publicKey(), ssInit, initEphemeral,
                                           payload1, m1.data()));
    EXPECT_EQ(toHex(m1), toHex(msg(0, "ciphertext")));

    Key re, rs;
    // Recovers the initiator's ephemeral re and static rs from the first 80 bytes, before the
    // payload can be opened.
    ASSERT_TRUE(handshake::readInitiationStatic(responder, respStatic, m1.data(), re, rs));
    EXPECT_EQ(rs, initStatic.publicKey());
    std::vector<std::uint8_t> got1(payload1.size());
    // The sealed payload starts at byte 80, after the ephemeral key and the sealed static key.
    ASSERT_TRUE(handshake::readInitiationPayload(responder, ssResp, Bytes(m1).subspan(80), got1.data()));
    EXPECT_EQ(got1, payload1);

    const auto payload2 = msg(1, "payload");
    // The responder's ephemeral key, then the payload sealed with its tag.
    std::vector<std::uint8_t> m2(32 + payload2.size() + 16);
    ASSERT_TRUE(handshake::writeResponse(responder, respEphemeral, re, rs, psk, payload2, m2.data()));
    EXPECT_EQ(toHex(m2), toHex(msg(1, "ciphertext")));
    std::vector<std::uint8_t> got2(payload2.size());
    // A response under another pre-shared key fails and leaves the initiator's state as it was.
    const auto before = initiator.h;
    Key wrongPsk = psk;
    wrongPsk[0] ^= 1;
    EXPECT_FALSE(handshake::readResponse(initiator, initEphemeral, initStatic, wrongPsk, m2, got2.data()));
    EXPECT_EQ(initiator.h, before);
    ASSERT_TRUE(handshake::readResponse(initiator, initEphemeral, initStatic, psk, m2, got2.data()));
    EXPECT_EQ(got2, payload2);
    // Both sides must reach the vector's handshake hash.
    EXPECT_EQ(toHex(initiator.h), str("handshake_hash"));
    EXPECT_EQ(toHex(responder.h), str("handshake_hash"));

    Key i2r, r2i, i2rResp, r2iResp;
    // Each side derives the two transport keys, and the two sides must match pairwise.
    handshake::split(initiator, i2r, r2i);
    handshake::split(responder, i2rResp, r2iResp);
    EXPECT_EQ(i2r, i2rResp);
    EXPECT_EQ(r2i, r2iResp);
    // split must also wipe the chaining key.
    EXPECT_TRUE(crypto::isZero(initiator.ck));

    // Transport: the keyed contexts the engine uses, one counter per direction.
    crypto::AeadContext initSend, respSend;
    ASSERT_TRUE(initSend.init(i2r, true));
    ASSERT_TRUE(respSend.init(r2i, true));
    // Transport messages alternate from index 2, with the initiator at even indices; each
    // direction counts from 0 on its own.
    std::uint64_t counters[2] = {0, 0};
    for (std::size_t i = 2; i < messages.size(); ++i) {
        const bool fromInitiator = i % 2 == 0;
        const auto payload = msg(i, "payload");
        std::vector<std::uint8_t> out(payload.size() + 16);
        auto& ctx = fromInitiator ? initSend : respSend;
        // Seals with the counter as the nonce, then that direction's counter advances.
        ASSERT_TRUE(ctx.seal(out.data(), counters[fromInitiator ? 0 : 1]++, payload));
        EXPECT_EQ(toHex(out), toHex(msg(i, "ciphertext"))) << "message " << i;
    }
}

TEST(ReplayWindow, AcceptsEachCounterOnceInsideTheWindow) {
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    const std::uint64_t w = ReplayWindow::kWindow;
    // Each case starts with a fresh window. w + 10 followed by 11 is w - 1 behind and accepted,
    // while 10 is w behind and refused, so the window holds the highest counter and the w - 1
    // counters below it.
    const std::vector<std::vector<Step>> cases = {
        {{0, true}, {0, false}, {1, true}, {1, false}},                  // duplicates
        {{5, true}, {3, true}, {4, true}, {3, false}, {6, true}},        // reordering
        {{w + 10, true}, {11, true}, {10, false}, {w + 9, true}},        // the window's edge
        {{1, true}, {100000, true}, {1, false}, {100000 - w + 1, true}}, // a jump clears the ring
        {{64, true}, {64 * ReplayWindow::kWords + 64, true}, {64, false}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        ReplayWindow window;
        for (const Step& s : cases[c]) {
            // accept runs only when wouldAccept says yes, because && short-circuits; both must
            // agree for a step to count as accepted.
            EXPECT_EQ(window.wouldAccept(s.counter) && window.accept(s.counter), s.accepted)
                << "case " << c << " counter " << s.counter;
        }
    }
}

TEST(AllowedIps, LongestPrefixWinsInEachFamily) {
    AllowedIps table;
    table.insert(*IpPrefix::parse("0.0.0.0/0"), 0);
    table.insert(*IpPrefix::parse("10.0.0.0/8"), 1);
    table.insert(*IpPrefix::parse("10.1.2.99/16"), 2);  // host bits ignored
    table.insert(*IpPrefix::parse("10.1.2.3/32"), 3);
    table.insert(*IpPrefix::parse("2001:db8::/32"), 1);
    table.insert(*IpPrefix::parse("2001:db8:1::/48"), 2);
    struct Case {
        const char* address;
        int peer;
    };
    const Case cases[] = {
        {"192.0.2.1", 0}, {"10.9.9.9", 1}, {"10.1.200.1", 2}, {"10.1.2.3", 3}, {"10.1.2.4", 2},
        {"2001:db8:1::5", 2}, {"2001:db8:2::5", 1}, {"2001:db9::1", AllowedIps::kNone}, {"::1", AllowedIps::kNone},
    };
    for (const Case& c : cases) {
        const auto a = boost::asio::ip::make_address(c.address);
        if (a.is_v4()) {
            const auto b = a.to_v4().to_bytes();
            // lookup reads 4 or 16 raw bytes, chosen by the flag.
            EXPECT_EQ(table.lookup(b.data(), false), c.peer) << c.address;
        } else {
            const auto b = a.to_v6().to_bytes();
            EXPECT_EQ(table.lookup(b.data(), true), c.peer) << c.address;
        }
    }
    // The same address again, and again after a more specific prefix arrived.
    const auto again = boost::asio::ip::make_address_v4("10.1.2.4").to_bytes();
    EXPECT_EQ(table.lookup(again.data(), false), 2);
    table.insert(*IpPrefix::parse("10.1.2.0/24"), 4);
    // A later, more specific insert takes over at once.
    EXPECT_EQ(table.lookup(again.data(), false), 4);
}

TEST(SourceLimiter, EachSourceGetsItsBurstThenOneMessagePerInterval) {
    using namespace std::chrono_literals;
    using handshake::SourceLimiter;
    struct Step {
        const char* source;
        std::chrono::milliseconds at;  // since the start
        // The number of calls made, and how many of them must succeed.
        int tries, allowed;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Burst 10, refilled at one per 50 ms: at 49 ms nothing is back, at 50 ms one token is, and
    // from 50 ms to 200 ms three more. In the /64 case the first two addresses share 10 between
    // them, and the mapped address gets the 6 left after 4.
    const Case cases[] = {
        {"a burst of 10, then one per 50 ms", {{"192.0.2.1", 0ms, 25, 10}, {"192.0.2.1", 49ms, 5, 0}, {"192.0.2.1", 50ms, 5, 1},
                                              {"192.0.2.1", 200ms, 5, 3}}},
        {"a long pause refills no more than the burst", {{"192.0.2.1", 0ms, 10, 10}, {"192.0.2.1", 60000ms, 30, 10}}},
        {"each address its own bucket", {{"192.0.2.1", 0ms, 20, 10}, {"192.0.2.2", 0ms, 20, 10}, {"192.0.2.1", 0ms, 1, 0}}},
        {"one IPv6 /64 shares a bucket", {{"2001:db8:1:2::1", 0ms, 6, 6}, {"2001:db8:1:2:ffff::9", 0ms, 6, 4},
                                          {"2001:db8:1:3::1", 0ms, 6, 6}}},
        {"an IPv4 address and its mapped IPv6 form are one", {{"192.0.2.1", 0ms, 4, 4}, {"::ffff:192.0.2.1", 0ms, 10, 6}}},
    };
    OpenSslRandom random;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new limiter for each case, so buckets never carry over.
        SourceLimiter limiter(random);
        const SourceLimiter::Time start{std::chrono::hours(100)};
        for (const Step& s : c.steps) {
            int allowed = 0;
            // allow returns a bool, added here as 0 or 1.
            for (int i = 0; i < s.tries; ++i) allowed += limiter.allow(boost::asio::ip::make_address(s.source), start + s.at);
            EXPECT_EQ(allowed, s.allowed) << s.source << " at " << s.at.count() << " ms";
        }
    }
}

TEST(SourceLimiter, AFullTableNeverRefusesANewcomerAndKeepsTheBusiest) {
    using namespace std::chrono_literals;
    using handshake::SourceLimiter;
    OpenSslRandom random;
    // The same 50 ms and burst of 10 as the cases above, with room for 16 sources.
    SourceLimiter limiter(random, {50ms, 10, 16});
    const SourceLimiter::Time now{std::chrono::hours(100)};
    const auto busy = boost::asio::ip::make_address("198.51.100.1");
    // The busy source uses its whole burst, leaving its bucket empty.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.allow(busy, now));
    // Thousands of addresses through 16 slots: each is let in once, as a new address is.
    for (std::uint32_t i = 0; i < 5000; ++i)
        EXPECT_TRUE(limiter.allow(boost::asio::ip::address_v4(0x0A000000u + i), now)) << i;
    // The emptied bucket is the last to be taken over: the busy source is still held back.
    EXPECT_FALSE(limiter.allow(busy, now));
}

}  // namespace
}  // namespace quilvex::tunnel

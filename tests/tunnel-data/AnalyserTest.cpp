// The independent check at the engine's level: two engines exchange a handshake and ICMP
// echoes, the datagrams are written to a capture file, and tshark (run as a black box) must
// decrypt it from the initiator's key log: the initiator's static key, the handshake, and the
// inner ICMP request and reply. Skips when tshark is not installed.
#include "tunnel-data/TunnelEngine.h"

#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quilvex::tunnel {
namespace {

// One captured datagram: sender and receiver endpoints and the tunnel bytes, before onTheWire adds
// the outer IPv4 and UDP headers.
struct Frame {
    Endpoint from, to;
    std::vector<std::uint8_t> payload;
};

// A sink that only collects: datagrams with their destination for pump to deliver, and decrypted
// inner packets for the counts checked at the end.
struct Recorder final : TunnelSink {
    std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> datagrams;
    std::vector<std::vector<std::uint8_t>> packets;
    void sendDatagram(const Endpoint& to, std::span<const std::uint8_t> b) override {
        datagrams.emplace_back(to, std::vector<std::uint8_t>(b.begin(), b.end()));
    }
    void writePacket(std::span<const std::uint8_t> p) override { packets.emplace_back(p.begin(), p.end()); }
};

// Writes x in network byte order at v[at] and v[at+1], so the vector must already be that long.
void put16be(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
    v[at] = std::uint8_t(x >> 8);
    v[at + 1] = std::uint8_t(x);
}

// One's-complement sum of 16-bit big-endian words, with an odd last byte taken as the high half;
// carries are folded back in and the result inverted, e.g. a sum of 0x2a3b4 folds to 0xa3b6 and
// returns 0x5c49.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(~sum);
}

// An IPv4 header (with its checksum) around `payload` with protocol `proto`.
std::vector<std::uint8_t> ipv4(const char* src, const char* dst, std::uint8_t proto,
                               const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p(20);
    // Version 4 with a header length of 5 words: 20 bytes and no options.
    p[0] = 0x45;
    put16be(p, 2, std::uint16_t(20 + payload.size()));
    p[8] = 64;
    p[9] = proto;
    const auto s = boost::asio::ip::make_address_v4(src).to_bytes(), d = boost::asio::ip::make_address_v4(dst).to_bytes();
    std::memcpy(p.data() + 12, s.data(), 4);
    std::memcpy(p.data() + 16, d.data(), 4);
    // The checksum field is still zero here, as the sum over the header requires; the payload is
    // appended afterwards, outside that sum.
    put16be(p, 10, checksum(p.data(), 20));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<std::uint8_t> icmpEcho(std::uint8_t type) {
    // Type, code 0, a checksum placeholder, identifier 0x1234 and sequence 1, then 32 bytes
    // counting up; the checksum covers all 40 bytes.
    std::vector<std::uint8_t> m = {type, 0, 0, 0, 0x12, 0x34, 0, 1};
    for (int i = 0; i < 32; ++i) m.push_back(std::uint8_t(i));
    put16be(m, 2, checksum(m.data(), m.size()));
    return m;
}

// The datagram as it crossed the wire: outer IPv4 and UDP headers (no UDP checksum).
std::vector<std::uint8_t> onTheWire(const Frame& f) {
    std::vector<std::uint8_t> udp(8);
    put16be(udp, 0, f.from.port());
    put16be(udp, 2, f.to.port());
    // The UDP length counts its own 8-byte header, and the checksum bytes stay zero, which means
    // none in IPv4.
    put16be(udp, 4, std::uint16_t(8 + f.payload.size()));
    udp.insert(udp.end(), f.payload.begin(), f.payload.end());
    return ipv4(f.from.address().to_string().c_str(), f.to.address().to_string().c_str(), 17, udp);
}

void writePcap(const std::filesystem::path& path, const std::vector<Frame>& frames) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // Classic pcap global header in host byte order: magic, version 2.4, zone and accuracy 0,
    // snapshot length, then link type.
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(101);  // raw IP
    // Timestamps only need to increase: one second per frame, zero microseconds, and captured and
    // original lengths equal.
    std::uint32_t t = 1700000000;
    for (const Frame& f : frames) {
        const auto bytes = onTheWire(f);
        u32(t++);
        u32(0);
        u32(std::uint32_t(bytes.size()));
        u32(std::uint32_t(bytes.size()));
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

// Returns all of the command's output, or an empty string if popen fails; the exit status is
// ignored.
std::string run(const std::string& command) {
    std::string result;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return result;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) result.append(buf, n);
    pclose(p);
    return result;
}

TEST(Analyser, TsharkDecryptsACaptureOfTwoEnginesFromTheInitiatorsKeyLog) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    testing::ManualClock clock;
    OpenSslRandom random;
    testing::TempDir dir;
    const PrivateKey keyA = PrivateKey::generate(), keyB = PrivateKey::generate();
    const PreSharedKey psk(PreSharedKey::Bytes{9, 8, 7});
    const Endpoint addrA(boost::asio::ip::make_address("192.0.2.1"), 40000);
    const Endpoint addrB(boost::asio::ip::make_address("192.0.2.2"), 51820);
    // A knows B's endpoint and has no listen port, while B listens on 51820 and knows no endpoint
    // for A, so only A can start the handshake.
    EngineConfig ca{keyA, std::nullopt, {}};
    ca.peers.push_back({keyB.derivedPublicKey(), psk, {*IpPrefix::parse("10.0.0.2/32")}, addrB, std::nullopt});
    EngineConfig cb{keyB, 51820, {}};
    cb.peers.push_back({keyA.derivedPublicKey(), psk, {*IpPrefix::parse("10.0.0.1/32")}, std::nullopt, std::nullopt});
    auto a = std::move(TunnelEngine::create(ca, random, clock.now(), clock.wallNow()).engine);
    auto b = std::move(TunnelEngine::create(cb, random, clock.now(), clock.wallNow()).engine);
    ASSERT_TRUE(a && b);

    std::ofstream keylog(dir / "keys");
    // Receives A's handshake keys and writes the four lines tshark's key log reads, one name =
    // base64 line each; PublicKey is used only to base64 the raw 32 bytes.
    a->setKeyLogHook([&](const HandshakeKeyLog& k) {
        auto line = [&](const char* name, std::span<const std::uint8_t, 32> key) {
            PublicKey::Bytes raw;
            std::copy(key.begin(), key.end(), raw.begin());
            keylog << name << " = " << PublicKey(raw).base64Text() << "\n";
        };
        line("LOCAL_STATIC_PRIVATE_KEY", k.localStaticPrivate);
        line("REMOTE_STATIC_PUBLIC_KEY", k.remoteStaticPublic);
        line("LOCAL_EPHEMERAL_PRIVATE_KEY", k.localEphemeralPrivate);
        line("PRESHARED_KEY", k.presharedKey);
    });

    std::vector<Frame> frames;
    Recorder outA, outB;
    // Delivers until a whole round moves nothing. Each outbox is taken before its datagrams are
    // handled, because handling appends replies to the other recorder, and each datagram is
    // recorded as a Frame from its sender's address.
    auto pump = [&] {
        for (bool moved = true; moved;) {
            moved = false;
            for (auto* out : {&outA, &outB}) {
                auto pending = std::move(out->datagrams);
                out->datagrams.clear();
                for (auto& [to, bytes] : pending) {
                    moved = true;
                    const bool fromA = out == &outA;
                    frames.push_back({fromA ? addrA : addrB, to, bytes});
                    (fromA ? b : a)->handleDatagram(bytes, fromA ? addrA : addrB, clock.now(), fromA ? outB : outA);
                }
            }
        }
    };
    // Protocol 1 is ICMP. A has no keypair yet, so this starts the handshake, and pump carries the
    // initiation, the response and then the queued request.
    a->handlePacket(ipv4("10.0.0.1", "10.0.0.2", 1, icmpEcho(8)), clock.now(), outA);
    pump();
    b->handlePacket(ipv4("10.0.0.2", "10.0.0.1", 1, icmpEcho(0)), clock.now(), outB);
    pump();
    ASSERT_EQ(outA.packets.size(), 1u);
    ASSERT_EQ(outB.packets.size(), 1u);
    // Closed, and so flushed, before tshark reads it.
    keylog.close();
    writePcap(dir / "capture.pcap", frames);

    // Decodes port 51820 as the tunnel protocol using the key log and prints comma-separated type,
    // static key, handshake flag and ICMP type per frame; stderr is merged so that failures show
    // in the trace.
    const std::string fields = run("tshark -n -r '" + (dir / "capture.pcap").string() + "' -o 'wg.keylog_file:" +
                                   (dir / "keys").string() +
                                   "' -o wg.dissect_packet:TRUE -d udp.port==51820,wg -T fields -E separator=, "
                                   "-e wg.type -e wg.static -e wg.handshake_ok -e icmp.type 2>&1");
    SCOPED_TRACE(fields);
    // Fields: type, decrypted static key, handshake decrypted, inner ICMP type.
    EXPECT_NE(fields.find("1," + keyA.derivedPublicKey().base64Text() + ","), std::string::npos);
    // The response, type 2, has handshake_ok 1 and no static field.
    EXPECT_NE(fields.find("2,,1,"), std::string::npos);
    EXPECT_NE(fields.find("4,,,8"), std::string::npos);  // echo request, decrypted
    EXPECT_NE(fields.find("4,,,0"), std::string::npos);  // echo reply, decrypted
}

}  // namespace
}  // namespace quilvex::tunnel

// TCP super-packets cut into segments and segments joined again, checked against a plain
// RFC 1071 checksum written here, byte by byte, independently of the code under test.
#include "TunOffload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace quilvex::tunnel::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// TCP flag bits, as found in byte 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(be16(p)) << 16 | be16(p + 2); }
// Takes size_t so that lengths can be passed directly; only the low 16 bits are stored.
void put16(std::uint8_t* p, std::size_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

// RFC 1071 over big-endian 16-bit words; a valid header or segment sums to 0xFFFF.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    // Adds each full pair of bytes as one big-endian word.
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
    // An odd trailing byte counts as the high byte of a word whose low byte is zero.
    if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}
// Sums the addresses (bytes 8–39 for IPv6, bytes 12–19 for IPv4), the protocol and the transport
// length, and folds the result. The empty sum16 call only folds. The result is not complemented,
// which is the form both the checksum computation and the kernel's partial checksum use.
std::uint32_t pseudo(const Bytes& ip, bool v6, std::size_t transportLength, std::uint8_t proto) {
    std::uint32_t s = v6 ? sum16(ip.data() + 8, 32) : sum16(ip.data() + 12, 8);
    return sum16(nullptr, 0, s + proto + static_cast<std::uint32_t>(transportLength));
}
// transport is the offset of the transport header; everything after it is summed. The protocol
// comes from the IPv6 next-header byte 6 or the IPv4 protocol byte 9. The stored checksum is
// included in the sum, so a correct packet totals 0xFFFF.
bool transportChecksumValid(const Bytes& p, bool v6, std::size_t transport) {
    const std::size_t length = p.size() - transport;
    return sum16(p.data() + transport, length, pseudo(p, v6, length, p[v6 ? 6 : 9])) == 0xFFFF;
}

// A TCP packet: IPv4 (with ID 0x1000, DF) or IPv6, a TCP header of `tcpHeader` bytes
// (timestamps-like options filled with a pattern), `payload` bytes counting up from `first`.
Bytes tcpPacket(bool v6, std::size_t tcpHeader, std::size_t payload, std::uint32_t seq, std::uint8_t flags,
                std::uint8_t first = 0, std::uint16_t port = 5001) {
    const std::size_t ip = v6 ? 40 : 20;
    Bytes p(ip + tcpHeader + payload);
    if (v6) {
        p[0] = 0x60;
        // The IPv6 payload length excludes the 40-byte fixed header, while the IPv4 total length
        // at bytes 2–3 includes its header.
        put16(&p[4], tcpHeader + payload);
        p[6] = 6;
        p[7] = 64;
        p[23] = 2;  // fd00::2 -> fd00::1
        p[8] = p[24] = 0xFD;
        p[39] = 1;
    } else {
        p[0] = 0x45;
        put16(&p[2], p.size());
        put16(&p[4], 0x1000);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        const std::uint8_t addresses[8] = {10, 77, 0, 2, 10, 77, 0, 1};
        std::memcpy(&p[12], addresses, 8);
    }
    std::uint8_t* t = &p[ip];
    put16(t, 40000);
    put16(t + 2, port);
    put32(t + 4, seq);
    put32(t + 8, 0xABCDEF01);
    // The data offset, in 32-bit words, goes in the high nibble: a 32-byte header gives 8, so the
    // byte is 0x80.
    t[12] = static_cast<std::uint8_t>(tcpHeader / 4 << 4);
    t[13] = flags;
    put16(t + 14, 502);
    for (std::size_t i = 20; i < tcpHeader; ++i) t[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < payload; ++i) p[ip + tcpHeader + i] = static_cast<std::uint8_t>(first + i);
    // Computed while the checksum field is still zero from the vector's initialization, then
    // stored complemented.
    if (!v6) put16(&p[10], ~sum16(p.data(), 20) & 0xFFFF);
    const std::size_t tcpLength = p.size() - ip;
    // The TCP checksum is filled in last, after every header field and payload byte it covers is
    // final.
    put16(t + 16, ~sum16(t, tcpLength, pseudo(p, v6, tcpLength, 6)) & 0xFFFF);
    return p;
}

// As the kernel hands a super-packet over: only the pseudo-header's sum in the TCP checksum.
VirtioHeader superHeader(Bytes& p, bool v6, std::size_t tcpHeader, std::uint16_t mss) {
    const std::size_t ip = v6 ? 40 : 20;
    // The pseudo-header sum is stored uncomplemented and without the TCP bytes; the segmenter is
    // expected to finish it.
    const std::uint16_t partial = static_cast<std::uint16_t>(pseudo(p, v6, p.size() - ip, 6));
    put16(&p[ip + 16], partial);
    VirtioHeader h;
    h.flags = VirtioHeader::kNeedsChecksum;
    h.gsoType = v6 ? VirtioHeader::kGsoTcpV6 : VirtioHeader::kGsoTcpV4;
    h.headerLength = static_cast<std::uint16_t>(ip + tcpHeader);
    h.gsoSize = mss;
    h.checksumStart = static_cast<std::uint16_t>(ip);
    // Offset 16 within the TCP header, which begins at checksumStart, is the TCP checksum field.
    h.checksumOffset = 16;
    return h;
}

// Returns nothing when start refuses the header. Otherwise it collects segments until next yields
// an empty span, copying each so the results outlive the Segmenter.
std::vector<Bytes> segment(const VirtioHeader& h, Bytes& packet) {
    Segmenter s;
    std::vector<Bytes> out;
    if (!s.start(h, packet)) return out;
    for (auto p = s.next(); !p.empty(); p = s.next()) out.emplace_back(p.begin(), p.end());
    return out;
}

TEST(TunOffload, ChecksumOfAnyLengthAndAlignmentMatchesTheByteWiseSum) {
    // Lengths around the vector path's block and threshold, at every start within a word.
    Bytes data(2100);
    // The pattern mixes i with i >> 7, so neither short nor 128-byte stretches repeat and
    // misplaced words would change the sum.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7) * 17 + 0xF0);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t n : {0, 1, 2, 3, 31, 32, 33, 127, 128, 129, 159, 160, 161, 1380, 1381, 2048, 2091}) {
            std::uint8_t folded[2];
            // The folded value is compared through its in-memory bytes read big-endian: the fold
            // must come out in the data's own byte order, whatever the host's.
            const std::uint16_t f = checksumFold(checksumAdd({data.data() + offset, n}));
            std::memcpy(folded, &f, 2);
            EXPECT_EQ(be16(folded), sum16(data.data() + offset, n)) << "length " << n << " at offset " << offset;
        }
    }
    // All ones in every word: the sums carry as far as they can.
    const Bytes ones(4096, 0xFF);
    // With all ones, both the data and the starting sum carry at every step, and the fold must
    // still end at 0xFFFF.
    const std::uint16_t f = checksumFold(checksumAdd({ones.data(), ones.size()}, 0xFFFFFFFFFFFFFFFFull));
    EXPECT_EQ(f, 0xFFFF);
}

TEST(TunOffload, SuperPacketsAreCutIntoSegmentsWithValidHeadersAndChecksums) {
    struct Case {
        const char* name;
        bool v6;
        std::size_t tcpHeader, payload;
        std::uint16_t mss;
        std::uint8_t flags;
        std::size_t segments;
    };
    // In the near-64 KiB case the IPv4 total length is exactly 65535 and the payload is 65483
    // bytes. Divided by 1368, that gives 47 full segments plus one of 1187 bytes, 48 in all.
    for (const auto& c : std::vector<Case>{
             {"IPv4, payload a multiple of the MSS", false, 20, 4 * 1380, 1380, kAck, 4},
             {"IPv4 with options, a short last segment, PSH and FIN", false, 32, 3 * 1368 + 7, 1368,
              kAck | kPsh | kFin | kCwr, 4},
             {"IPv6, odd sizes", true, 32, 2 * 1347 + 1, 1347, kAck | kPsh, 3},
             {"IPv4, fits in one segment", false, 20, 900, 1380, kAck | kPsh, 1},
             {"IPv4 near 64 KiB", false, 32, 65535 - 52, 1368, kAck, 48},
         }) {
        SCOPED_TRACE(c.name);
        // The start 0xFFFFF000 is 4096 below 2^32, so sequence numbers wrap within the run. With
        // MSS 1368, segment 3 starts at 0xFFFFF000 + 4104, which wraps to 8.
        Bytes super = tcpPacket(c.v6, c.tcpHeader, c.payload, 0xFFFFF000, c.flags);
        const Bytes original = super;
        const std::size_t ip = c.v6 ? 40 : 20, headers = ip + c.tcpHeader;
        auto segments = segment(superHeader(super, c.v6, c.tcpHeader, c.mss), super);
        ASSERT_EQ(segments.size(), c.segments);
        Bytes payload;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Bytes& s = segments[i];
            const bool last = i + 1 == segments.size();
            ASSERT_GE(s.size(), headers);
            // Every segment but the last carries exactly one MSS. For 3 * 1368 + 7 the last one
            // carries 7 bytes.
            EXPECT_EQ(s.size() - headers, last ? c.payload - i * c.mss : c.mss);
            if (c.v6) {
                EXPECT_EQ(be16(&s[4]), s.size() - 40);
            } else {
                EXPECT_EQ(be16(&s[2]), s.size());
                EXPECT_EQ(be16(&s[4]), 0x1000 + i);
                EXPECT_EQ(sum16(s.data(), 20), 0xFFFFu) << "IPv4 header checksum, segment " << i;
            }
            EXPECT_TRUE(transportChecksumValid(s, c.v6, ip)) << "segment " << i;
            // The sequence wraps past 2^32 here; options travel unchanged.
            EXPECT_EQ(be32(&s[ip + 4]), static_cast<std::uint32_t>(0xFFFFF000 + i * c.mss));
            // Bytes 8–12 are the acknowledgment number and the data-offset byte, and bytes 14–15
            // are the window. The flags and checksum at 13 and 16 differ per segment and are
            // checked separately.
            EXPECT_EQ(0, std::memcmp(&s[ip + 8], &original[ip + 8], 5));
            EXPECT_EQ(0, std::memcmp(&s[ip + 14], &original[ip + 14], 2));
            EXPECT_EQ(0, std::memcmp(&s[ip + 20], &original[ip + 20], c.tcpHeader - 20));
            std::uint8_t expected = c.flags;
            // PSH and FIN belong only to the last segment and CWR only to the first; the other
            // flags are copied into every segment.
            if (!last) expected &= static_cast<std::uint8_t>(~(kPsh | kFin));
            if (i > 0) expected &= static_cast<std::uint8_t>(~kCwr);
            EXPECT_EQ(s[ip + 13], expected) << "segment " << i;
            payload.insert(payload.end(), s.begin() + static_cast<std::ptrdiff_t>(headers), s.end());
        }
        // Joined back together, the segments' payloads must reproduce the super-packet's payload
        // byte for byte, with nothing lost, repeated or reordered.
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), original.begin() + static_cast<std::ptrdiff_t>(headers),
                               original.end()));
    }
}

// Two cases without segmentation. A partial checksum alone must be completed into a single packet.
// A default header must let the packet through unchanged.
TEST(TunOffload, AnUnfinishedChecksumIsCompletedAndAPlainPacketPassesAsItIs) {
    // A UDP datagram over IPv4 with the pseudo-header's sum where its checksum goes.
    Bytes udp(20 + 8 + 37);
    udp[0] = 0x45;
    put16(&udp[2], udp.size());
    udp[8] = 64;
    udp[9] = 17;
    const std::uint8_t addresses[8] = {10, 77, 0, 2, 192, 0, 2, 9};
    std::memcpy(&udp[12], addresses, 8);
    put16(&udp[20], 5353);
    put16(&udp[22], 53);
    put16(&udp[24], 8 + 37);
    for (std::size_t i = 28; i < udp.size(); ++i) udp[i] = static_cast<std::uint8_t>(i * 7);
    // The UDP checksum field at bytes 26–27 holds the pseudo-header sum over the 45-byte UDP
    // length, as a partial checksum would arrive.
    put16(&udp[26], pseudo(udp, false, 8 + 37, 17));
    VirtioHeader h;
    h.flags = VirtioHeader::kNeedsChecksum;
    h.checksumStart = 20;
    // Offset 6 within the UDP header is its checksum field.
    h.checksumOffset = 6;
    auto out = segment(h, udp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(transportChecksumValid(out[0], false, 20));

    Bytes plain = tcpPacket(false, 20, 100, 1, kAck);
    // A default-constructed VirtioHeader asks for no segmentation and no checksum work.
    auto same = segment(VirtioHeader{}, plain);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0], plain);
}

// Each case spoils one field of an otherwise valid header for a 3000-byte IPv4 super-packet, and
// start must then refuse it.
TEST(TunOffload, HeadersThatDisagreeWithThePacketAreRefused) {
    struct Case {
        const char* name;
        void (*spoil)(VirtioHeader&, Bytes&);
    };
    for (const auto& c : std::vector<Case>{
             {"no segment size", [](VirtioHeader& h, Bytes&) { h.gsoSize = 0; }},
             {"IPv6 kind on an IPv4 packet", [](VirtioHeader& h, Bytes&) { h.gsoType = VirtioHeader::kGsoTcpV6; }},
             {"UDP segmentation, never offered", [](VirtioHeader& h, Bytes&) { h.gsoType = 3; }},
             {"TCP header past the end", [](VirtioHeader& h, Bytes& p) { h.checksumStart = static_cast<std::uint16_t>(p.size() - 10); }},
             {"TCP start inside the IP header", [](VirtioHeader& h, Bytes&) { h.checksumStart = 12; }},
             {"checksum field past the end",
              [](VirtioHeader& h, Bytes& p) {
                  // With segmentation turned off, only the checksum position is checked: a start
                  // at the last byte puts offset 16 past the end.
                  h.gsoType = VirtioHeader::kGsoNone;
                  h.checksumStart = static_cast<std::uint16_t>(p.size() - 1);
              }},
         }) {
        Bytes p = tcpPacket(false, 20, 3000, 1, kAck);
        VirtioHeader h = superHeader(p, false, 20, 1380);
        c.spoil(h, p);
        Segmenter s;
        EXPECT_FALSE(s.start(h, p)) << c.name;
    }
}

// The writes a coalescer makes of `packets`, each as one buffer: virtio header and packet.
std::vector<Bytes> coalesce(const std::vector<Bytes>& packets) {
    // finish returns writes whose head bytes come first, followed by payloadCount pieces taken in
    // order from payloads() starting at firstPayload; they are concatenated here as the kernel
    // would read them.
    Coalescer c;
    for (const auto& p : packets) c.add(p);
    std::vector<Bytes> out;
    for (const auto& w : c.finish()) {
        Bytes b(w.head.begin(), w.head.end());
        for (std::size_t i = 0; i < w.payloadCount; ++i) {
            auto piece = c.payloads()[w.firstPayload + i];
            b.insert(b.end(), piece.begin(), piece.end());
        }
        out.push_back(std::move(b));
    }
    return out;
}

TEST(TunOffload, SegmentsOfOneFlowAreJoinedIntoOneWriteTheKernelCanCheck) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // 5 * 1000 + 11 bytes of payload at MSS 1000 give six segments, the last carrying 11
        // bytes.
        Bytes super = tcpPacket(v6, 32, 5 * 1000 + 11, 7000, kAck | kPsh);
        const Bytes original = super;
        auto segments = segment(superHeader(super, v6, 32, 1000), super);
        ASSERT_EQ(segments.size(), 6u);
        auto writes = coalesce(segments);
        ASSERT_EQ(writes.size(), 1u);
        const Bytes& w = writes[0];
        const VirtioHeader h = VirtioHeader::read(w.data());
        const std::size_t ip = v6 ? 40 : 20;
        EXPECT_EQ(h.flags, VirtioHeader::kNeedsChecksum);
        EXPECT_EQ(h.gsoType, v6 ? VirtioHeader::kGsoTcpV6 : VirtioHeader::kGsoTcpV4);
        EXPECT_EQ(h.gsoSize, 1000);
        EXPECT_EQ(h.headerLength, ip + 32);
        EXPECT_EQ(h.checksumStart, ip);
        EXPECT_EQ(h.checksumOffset, 16);
        // The virtio header is removed so that what remains can be compared with the original
        // super-packet.
        Bytes joined(w.begin() + kVirtioHeaderSize, w.end());
        ASSERT_EQ(joined.size(), original.size());
        // The joined packet is the super-packet again, but for its checksum, which holds the
        // pseudo-header's sum for the kernel to complete; PSH of the last segment is kept.
        EXPECT_EQ(be16(&joined[ip + 16]), pseudo(joined, v6, joined.size() - ip, 6));
        if (!v6) {
            // The IPv4 header is rewritten for the joined total length, so its header checksum
            // must be valid again.
            EXPECT_EQ(sum16(joined.data(), 20), 0xFFFFu);
        }
        EXPECT_EQ(joined[ip + 13], kAck | kPsh);
        // Once the two checksum bytes are put back, every other byte must equal the original,
        // including the first segment's sequence number and IPv4 identification.
        joined[ip + 16] = original[ip + 16];
        joined[ip + 17] = original[ip + 17];
        EXPECT_EQ(joined, original);
    }
}

TEST(TunOffload, OnlyContiguousSegmentsOfOneFlowJoinAndOrderIsKept) {
    auto seg = [](std::uint32_t seq, std::size_t payload = 1000, std::uint8_t flags = kAck, std::uint16_t port = 5001) {
        return tcpPacket(false, 20, payload, seq, flags, 0, port);
    };
    // A minimal IPv4 packet with protocol 1 and an 84-byte total length, standing between TCP
    // segments as another protocol.
    Bytes ping(84, 0);
    ping[0] = 0x45;
    put16(&ping[2], 84);
    ping[9] = 1;
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<std::size_t> segmentsPerWrite;
    };
    // A run needs the same flow, sequence numbers that follow on, and segments the size of the
    // first. A shorter one may end a run but nothing follows it, and a longer one cannot join. PSH
    // closes a run. SYN, FIN and pure ACKs are never joined.
    for (const auto& c : std::vector<Case>{
             {"a run", {seg(0), seg(1000), seg(2000)}, {3}},
             {"a gap in the sequence", {seg(0), seg(1000), seg(3000), seg(4000)}, {2, 2}},
             {"a short segment ends the run", {seg(0), seg(1000, 400), seg(1400)}, {2, 1}},
             {"a longer segment starts a new run", {seg(0, 500), seg(500, 1000)}, {1, 1}},
             {"PSH ends the run", {seg(0), seg(1000, 1000, kAck | kPsh), seg(2000)}, {2, 1}},
             {"SYN and FIN are written alone", {seg(0, 1000, kSyn | kAck), seg(1000), seg(2000, 1000, kFin | kAck)}, {1, 1, 1}},
             {"another flow between", {seg(0), seg(0, 1000, kAck, 5002), seg(1000)}, {1, 1, 1}},
             {"a packet of another protocol between", {seg(0), seg(1000), ping, seg(2000), seg(3000)}, {2, 1, 2}},
             {"a pure ACK", {seg(0, 0), seg(0)}, {1, 1}},
         }) {
        SCOPED_TRACE(c.name);
        auto writes = coalesce(c.packets);
        ASSERT_EQ(writes.size(), c.segmentsPerWrite.size());
        std::size_t next = 0;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const VirtioHeader h = VirtioHeader::read(writes[i].data());
            Bytes packet(writes[i].begin() + kVirtioHeaderSize, writes[i].end());
            if (c.segmentsPerWrite[i] == 1) {
                // Alone: the packet exactly as it came, with a header that asks for nothing.
                EXPECT_EQ(h.gsoType, VirtioHeader::kGsoNone);
                EXPECT_EQ(h.flags, 0);
                // A packet written alone must be the very packet that was added, so its checksums
                // stay as they were.
                EXPECT_EQ(packet, c.packets[next]);
            } else {
                EXPECT_EQ(h.gsoType, VirtioHeader::kGsoTcpV4);
                // With a 20-byte IPv4 header, bytes 24–27 are the TCP sequence number, so a joined
                // write must begin with its first segment's sequence.
                EXPECT_EQ(be32(&packet[24]), be32(&c.packets[next][24])) << "starts at its first segment";
            }
            next += c.segmentsPerWrite[i];
        }
    }
}

TEST(TunOffload, ASegmentWhoseChecksumFailsIsNeverJoinedAndReachesTheKernelAsItCame) {
    // A joined write asks the kernel to complete its checksum, so a damaged segment inside one
    // would be delivered; written alone and unchanged, the kernel checks it and drops it.
    struct Family {
        const char* name;
        bool v6;
        std::size_t tcpHeader;
    };
    struct Damage {
        const char* name;
        bool v4Only;
        void (*spoil)(Bytes&, bool v6);
    };
    struct Sequence {
        // The table shows that a damaged segment always stands alone, while undamaged neighbours
        // still join on either side, as "ggbgg" gives 2, 1, 2. A single good segment next to a
        // damaged one has no partner and is written alone.
        const char* segments;  // g: checksums hold, b: damaged
        std::vector<std::size_t> segmentsPerWrite;
    };
    const Family families[] = {
        {"IPv4", false, 20}, {"IPv4, TCP options", false, 32}, {"IPv6", true, 20}, {"IPv6, TCP options", true, 32}};
    const Damage damages[] = {
        {"a payload byte", false, [](Bytes& p, bool) { p[p.size() - 7] ^= 0x20; }},
        {"the TCP checksum", false, [](Bytes& p, bool v6) { p[(v6 ? 40 : 20) + 17] ^= 1; }},
        {"the IPv4 header's identification", true, [](Bytes& p, bool) { p[5] ^= 1; }},
    };
    const Sequence sequences[] = {
        {"gg", {2}},         {"bg", {1, 1}},        {"gb", {1, 1}},          {"bb", {1, 1}},
        {"ggb", {2, 1}},     {"bgg", {1, 2}},       {"gbg", {1, 1, 1}},      {"ggbgg", {2, 1, 2}},
    };
    for (const auto& f : families)
        for (const auto& d : damages) {
            if (d.v4Only && f.v6) continue;
            for (const auto& seq : sequences) {
                SCOPED_TRACE(std::string(f.name) + ", damaged " + d.name + ", " + seq.segments);
                std::vector<Bytes> packets;
                std::vector<bool> good;
                // Stops at the terminating NUL of the sequence string.
                for (std::size_t i = 0; seq.segments[i]; ++i) {
                    // Sequences 1000 apart make the segments contiguous, and i * 31 gives each
                    // segment its own payload bytes.
                    packets.push_back(tcpPacket(f.v6, f.tcpHeader, 1000, 9000 + std::uint32_t(i) * 1000, kAck,
                                                static_cast<std::uint8_t>(i * 31)));
                    good.push_back(seq.segments[i] == 'g');
                    if (!good.back()) d.spoil(packets.back(), f.v6);
                }
                auto writes = coalesce(packets);
                ASSERT_EQ(writes.size(), seq.segmentsPerWrite.size());
                std::size_t next = 0;
                for (std::size_t w = 0; w < writes.size(); ++w) {
                    const VirtioHeader h = VirtioHeader::read(writes[w].data());
                    const Bytes packet(writes[w].begin() + kVirtioHeaderSize, writes[w].end());
                    const std::size_t count = seq.segmentsPerWrite[w];
                    if (count == 1) {
                        EXPECT_EQ(h.flags, 0);
                        EXPECT_EQ(h.gsoType, VirtioHeader::kGsoNone);
                        EXPECT_EQ(packet, packets[next]);
                    } else {
                        EXPECT_EQ(h.flags, VirtioHeader::kNeedsChecksum);
                        // Every segment inside a joined write must be one whose checksums held.
                        for (std::size_t i = next; i < next + count; ++i) EXPECT_TRUE(good[i]) << "segment " << i;
                    }
                    next += count;
                }
            }
        }
}

TEST(TunOffload, AJoinedWriteStaysWithinOneIpPacket) {
    std::vector<Bytes> packets;
    // 100 segments of 1400 bytes make 140000 bytes of payload, more than one IP packet can carry,
    // so at least two writes must come out.
    for (std::uint32_t i = 0; i < 100; ++i) packets.push_back(tcpPacket(false, 20, 1400, i * 1400, kAck));
    auto writes = coalesce(packets);
    ASSERT_GE(writes.size(), 2u);
    std::size_t segments = 0;
    for (const auto& w : writes) {
        EXPECT_LE(w.size() - kVirtioHeaderSize, kMaxIpPacket);
        // Each write carries 40 header bytes (20 IPv4 and 20 TCP) plus whole 1400-byte payloads,
        // so dividing recovers its segment count. The counts must total 100, with none lost or
        // repeated.
        segments += (w.size() - kVirtioHeaderSize - 40) / 1400;
    }
    EXPECT_EQ(segments, 100u);
}

}  // namespace
}  // namespace quilvex::tunnel::offload

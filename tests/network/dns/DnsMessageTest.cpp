/*
 * Tests the DNS wire-format helpers: how buildQuery encodes names, which messages isDnsQuery
 * accepts, the fixed form of healthQuery, and what parseAResponse takes from an answer. Expected
 * bytes are written out by hand starting from header(), and answers are built with answerFor from
 * the test support header.
 */
#include "DnsTestSupport.h"
#include "network/dns/DnsMessage.h"

#include <gtest/gtest.h>

namespace quilvex::dns {
namespace {

using testing::a;
using testing::answerFor;
using testing::Rr;

// Twelve header bytes: the id big-endian, flags 0x0100 (recursion desired), one question and zero
// answer, authority and additional counts.
Bytes header(std::uint16_t id) { return {std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}; }
Bytes header9() { return header(9); }

TEST(BuildQuery, WritesHeaderLabelsTypeAndClass) {
    Bytes expected = header(0x1234);
    // Each label is preceded by its length, the name ends with a zero byte, then type 1 and class
    // 1.
    expected.insert(expected.end(), {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1});
    EXPECT_EQ(buildQuery("www.example", 0x1234), expected);
}

TEST(BuildQuery, EmptyLabelsAreDropped) {
    const auto plain = buildQuery("www.example.test", 7);
    for (const char* name : {"www.example.test.", "www..example.test", ".www.example.test", "www.example..test.."}) {
        EXPECT_EQ(buildQuery(name, 7), plain) << name;
    }
    Bytes root = header(7);
    root.insert(root.end(), {0, 0, 1, 0, 1});
    // An empty name and "." both give the root: a lone zero byte followed by type and class.
    EXPECT_EQ(buildQuery("", 7), root);
    EXPECT_EQ(buildQuery(".", 7), root);
}

TEST(BuildQuery, LabelsUpTo63BytesAndNamesUpTo255BytesOthersRefused) {
    auto q = buildQuery(std::string(63, 'x') + ".test", 1);
    ASSERT_TRUE(q);
    // Byte 12, right after the header, is the first label's length.
    EXPECT_EQ((*q)[12], 63);
    // 12 header + 1 + 63 + 1 + 4 ("test") + 1 zero byte + 4 type and class = 86 bytes.
    EXPECT_EQ(q->size(), 12u + 1 + 63 + 1 + 4 + 1 + 4);
    const std::string label63(63, 'y');
    // Four 63-byte labels and one of 1 byte: 4 x 64 + 2 + the zero byte = 259 on the wire.
    struct Case {
        std::string name;
        bool built;
    } cases[] = {
        {std::string(64, 'x') + ".test", false},
        {std::string(200, 'x') + ".test", false},
        {std::string(255, 'x') + ".test", false},
        {std::string(256, 'x') + ".test", false},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'z'), true},  // 255 exactly
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'z'), false},
        {label63 + "." + label63 + "." + label63 + "." + label63 + ".a", false},
    };
    // The name's length is streamed to tell the cases apart.
    for (const auto& c : cases) EXPECT_EQ(buildQuery(c.name, 1).has_value(), c.built) << c.name.size();
}

TEST(IsDnsQuery, AcceptsQueriesOnly) {
    const Bytes q = *buildQuery("www.example.test", 9);
    EXPECT_TRUE(isDnsQuery(q));
    EXPECT_TRUE(isDnsQuery(healthQuery()));
    EXPECT_TRUE(isDnsQuery(*buildQuery("", 1)));  // the root
    // With an EDNS OPT record, as stub resolvers send them.
    Bytes edns = q;
    // Sets the low byte of the additional count to 1 to announce the OPT record appended next.
    edns[11] = 1;
    edns.insert(edns.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 4, 0, 10, 0, 0});  // OPT with an empty cookie option
    EXPECT_TRUE(isDnsQuery(edns));

    // Copies the query with one byte replaced, for single-byte corruptions: byte 2 holds QR and
    // opcode, bytes 5, 7, 9 and 11 the low bytes of the four counts.
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes m = q;
        m[at] = v;
        return m;
    };
    Bytes trailing = q;
    trailing.push_back(0);
    Bytes pointerName = header9();
    // 0xC0 0x0C is a compression pointer to offset 12, the name itself.
    pointerName.insert(pointerName.end(), {0xC0, 0x0C, 0, 1, 0, 1});
    Bytes longLabel = header9();
    longLabel.push_back(64);
    longLabel.insert(longLabel.end(), 64, 'x');
    longLabel.insert(longLabel.end(), {0, 0, 1, 0, 1});
    Bytes ednsCut = edns;
    ednsCut.pop_back();
    struct Case {
        const char* what;
        Bytes message;
    } cases[] = {
        {"empty", {}},
        {"header only", Bytes(q.begin(), q.begin() + 12)},
        {"text", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
        {"a response", answerFor(q, {a(1, 2, 3, 4)})},
        {"QR set, no answers", with(2, 0x81)},
        {"opcode NOTIFY", with(2, 0x20)},
        {"two questions", with(5, 2)},
        {"no question", with(5, 0)},
        {"an answer count", with(7, 1)},
        {"an authority count", with(9, 1)},
        {"additional count without record", with(11, 1)},
        {"cut in the name", Bytes(q.begin(), q.begin() + 20)},
        {"cut in type and class", Bytes(q.begin(), q.end() - 2)},
        {"trailing byte", trailing},
        {"pointer as question name", pointerName},
        {"64-byte label", longLabel},
        {"label with 0x40 prefix", with(12, 0x43)},
        {"EDNS record cut", ednsCut},
    };
    for (const auto& c : cases) EXPECT_FALSE(isDnsQuery(c.message)) << c.what;
    // Cut anywhere, never accepted.
    for (std::size_t n = 0; n < edns.size(); ++n) EXPECT_FALSE(isDnsQuery(std::span(edns).first(n))) << n;
}

// 12 header + 7 ("health") + 6 ("local") + 1 zero byte + 4 type and class = 30.
TEST(HealthQuery, IsThirtyBytesWithFixedId) {
    const Bytes& q = healthQuery();
    ASSERT_EQ(q.size(), 30u);
    EXPECT_EQ(q[0], 0xAB);
    EXPECT_EQ(q[1], 0xCD);
    EXPECT_EQ(q, buildQuery("health.local", 0xABCD));
}

TEST(ParseAResponse, FirstARecordCompressedOrUncompressed) {
    const Bytes q = *buildQuery("www.example.test", 9);
    EXPECT_EQ(parseAResponse(answerFor(q, {a(192, 0, 2, 10, 300)})), (ARecord{"192.0.2.10", 300}));
    // The uncompressed name and a TTL of 0x01020304 check that all four TTL bytes are read in
    // order.
    EXPECT_EQ(parseAResponse(answerFor(q, {a(10, 1, 255, 0, 0x01020304)}, true)),
              (ARecord{"10.1.255.0", 0x01020304}));
    // Only the first record counts.
    EXPECT_EQ(parseAResponse(answerFor(q, {a(1, 2, 3, 4, 60), a(5, 6, 7, 8, 70)})), (ARecord{"1.2.3.4", 60}));
}

TEST(ParseAResponse, NoUsableFirstRecordYieldsNothing) {
    const Bytes q = *buildQuery("www.example.test", 9);
    // CNAME data: "www" then a pointer to offset 16, the "example" label of the question.
    Bytes cname = {3, 'w', 'w', 'w', 0xC0, 0x10};
    struct Case {
        const char* what;
        Bytes message;
    } cases[] = {
        {"CNAME first, A after", answerFor(q, {Rr{5, 300, cname}, a(1, 2, 3, 4)})},
        {"AAAA", answerFor(q, {Rr{28, 300, Bytes(16, 1)}})},
        {"A with 5 bytes", answerFor(q, {Rr{1, 300, {1, 2, 3, 4, 5}}})},
        {"no answer", answerFor(q, {})},
        {"12 bytes", Bytes(q.begin(), q.begin() + 12)},
        {"empty", {}},
        {"question without end", Bytes(q.begin(), q.begin() + 20)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parseAResponse(c.message)) << c.what;

    // Cut short anywhere inside the record.
    const Bytes full = answerFor(q, {a(1, 2, 3, 4)});
    // Starts at the query's size, since the header already announces an answer, and stops one byte
    // short of the full message.
    for (std::size_t n = q.size(); n < full.size(); ++n) {
        EXPECT_FALSE(parseAResponse(std::span(full).first(n))) << "cut at " << n;
    }
}

}  // namespace
}  // namespace quilvex::dns

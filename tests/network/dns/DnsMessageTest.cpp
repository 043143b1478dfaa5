#include "DnsTestSupport.h"
#include "network/dns/DnsMessage.h"

#include <gtest/gtest.h>

namespace quilvex::dns {
namespace {

using testing::a;
using testing::answerFor;
using testing::Rr;

Bytes header(std::uint16_t id) { return {std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}; }

TEST(BuildQuery, WritesHeaderLabelsTypeAndClass) {
    Bytes expected = header(0x1234);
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
    EXPECT_EQ(buildQuery("", 7), root);
    EXPECT_EQ(buildQuery(".", 7), root);
}

TEST(BuildQuery, LabelsUpTo255BytesAsTheyAreLongerOnesRefused) {
    auto q = buildQuery(std::string(255, 'x') + ".test", 1);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)[12], 255);
    EXPECT_EQ(q->size(), 12u + 1 + 255 + 1 + 4 + 1 + 4);
    EXPECT_FALSE(buildQuery(std::string(256, 'x') + ".test", 1));
}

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
    EXPECT_EQ(parseAResponse(answerFor(q, {a(10, 1, 255, 0, 0x01020304)}, true)),
              (ARecord{"10.1.255.0", 0x01020304}));
    // Only the first record counts.
    EXPECT_EQ(parseAResponse(answerFor(q, {a(1, 2, 3, 4, 60), a(5, 6, 7, 8, 70)})), (ARecord{"1.2.3.4", 60}));
}

TEST(ParseAResponse, NoUsableFirstRecordYieldsNothing) {
    const Bytes q = *buildQuery("www.example.test", 9);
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
    for (std::size_t n = q.size(); n < full.size(); ++n) {
        EXPECT_FALSE(parseAResponse(std::span(full).first(n))) << "cut at " << n;
    }
}

}  // namespace
}  // namespace quilvex::dns

// Who gets a place at the forwarder's bound: one sender alone may take every place, and at the
// bound only a sender holding fewer than the most gets in, in place of the most's.
#include "network/dns/PendingShares.h"

#include <gtest/gtest.h>

namespace quilvex::dns {
namespace {

TEST(PendingShares, AtTheBoundTheSenderHoldingTheMostMakesRoom) {
    constexpr std::uint64_t A = 1, B = 2, C = 3;
    enum class Step { admit, release };
    struct Case {
        Step step;
        std::uint64_t sender;
        bool admitted;                          // admit only
        std::optional<std::uint64_t> evicted;   // admit only
        std::size_t heldA, heldB, heldC;        // afterwards
    } cases[] = {
        // A busy sender alone takes every place.
        {Step::admit, A, true, std::nullopt, 1, 0, 0},
        {Step::admit, A, true, std::nullopt, 2, 0, 0},
        {Step::admit, A, true, std::nullopt, 3, 0, 0},
        {Step::admit, A, true, std::nullopt, 4, 0, 0},
        // Full: A holds the most and is refused; a newcomer takes one of A's places.
        {Step::admit, A, false, std::nullopt, 4, 0, 0},
        {Step::admit, B, true, A, 3, 1, 0},
        {Step::admit, B, true, A, 2, 2, 0},
        // Equal shares: neither displaces the other, a third sender still gets in.
        {Step::admit, B, false, std::nullopt, 2, 2, 0},
        {Step::admit, A, false, std::nullopt, 2, 2, 0},
        {Step::admit, C, true, B, 2, 1, 1},
        {Step::admit, C, true, A, 1, 1, 2},
        {Step::admit, C, false, std::nullopt, 1, 1, 2},
        {Step::admit, B, true, C, 1, 2, 1},
        // A place given back is taken without displacing anyone.
        {Step::release, C, false, std::nullopt, 1, 2, 0},
        {Step::admit, C, true, std::nullopt, 1, 2, 1},
        {Step::release, A, false, std::nullopt, 0, 2, 1},
        {Step::release, A, false, std::nullopt, 0, 2, 1},  // nothing held: nothing changes
        {Step::admit, A, true, std::nullopt, 1, 2, 1},
    };
    PendingShares shares(4);
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        if (c.step == Step::admit) {
            EXPECT_EQ(shares.wouldAdmit(c.sender), c.admitted);
            auto got = shares.admit(c.sender);
            EXPECT_EQ(got.admitted, c.admitted);
            EXPECT_EQ(got.evicted, c.evicted);
        } else {
            shares.release(c.sender);
        }
        EXPECT_EQ(shares.held(A), c.heldA);
        EXPECT_EQ(shares.held(B), c.heldB);
        EXPECT_EQ(shares.held(C), c.heldC);
        EXPECT_EQ(shares.total(), c.heldA + c.heldB + c.heldC);
    }
}

}  // namespace
}  // namespace quilvex::dns

// The request signature: HMAC-SHA-256 keyed with the device id, reused for 90 seconds.
#include "fakes/ManualClock.h"
#include "web/scheme/AuthCache.h"

#include <gtest/gtest.h>

namespace quilvex {
namespace {

using namespace std::chrono_literals;

// Pins hmacSha256Hex to a fixed key, message and digest, so the signature checks below rest on a
// correct HMAC.
TEST(AuthCacheTest, HmacMatchesTheStandardTestVector) {
    // RFC 4231 test case 2.
    EXPECT_EQ(AuthCache::hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A signature is ts, the wall time in whole seconds (400 ms dropped), and sig, the HMAC keyed with
// the identifier over "identifier|ts".
TEST(AuthCacheTest, OnePairServesNinetySecondsAndEachIdentifier) {
    auto clock = std::make_shared<testing::ManualClock>();
    clock->setWall(std::chrono::system_clock::time_point(1'700'000'000s + 400ms));
    AuthCache cache(clock);
    auto first = cache.signature("dev-1");
    EXPECT_EQ(first.ts, "1700000000");
    EXPECT_EQ(first.sig, AuthCache::hmacSha256Hex("dev-1", "dev-1|1700000000"));

    struct Step {
        std::chrono::milliseconds after;  // since the first signature
        std::string id;
        bool samePair;
    };
    for (const auto& s : std::vector<Step>{{10s, "dev-1", true},
                                           {89'999ms, "dev-1", true},
                                           {50s, "dev-2", false}}) {
        // Each step gets its own clock and cache so earlier steps cannot leave a stored pair
        // behind.
        auto local = std::make_shared<testing::ManualClock>();
        local->setWall(std::chrono::system_clock::time_point(1'700'000'000s + 400ms));
        AuthCache fresh(local);
        auto base = fresh.signature("dev-1");
        // 89,999 ms is still inside the 90-second reuse window; at 50 s, asking for another
        // identifier must give a new pair.
        local->advance(s.after);
        auto next = fresh.signature(s.id);
        EXPECT_EQ(next.ts == base.ts && next.sig == base.sig, s.samePair) << s.after.count() << " " << s.id;
    }

    // 91 s after the first signature the stored pair has expired: the wall time is 1,700,000,091.4
    // s, so ts becomes "1700000091".
    clock->advance(91s);
    auto later = cache.signature("dev-1");
    EXPECT_EQ(later.ts, "1700000091");
}

}  // namespace
}  // namespace quilvex

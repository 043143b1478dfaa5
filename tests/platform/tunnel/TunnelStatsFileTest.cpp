// The figures beside the provider's status: the file's text both ways and the handshake's age.
#include "fakes/TempDir.h"
#include "platform/TunnelStatsFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quilvex::testing {
namespace {
using namespace std::chrono;

TEST(TunnelStatsFileTest, WrittenAndReadBackAndBadTextRefused) {
    TempDir dir;
    TunnelStatsRecord none{std::nullopt, 0, 0};
    TunnelStatsRecord some{system_clock::time_point(seconds(1765680000)), 123456789012ull, 42};
    TunnelStatsRecord dns = some;
    dns.dns = "NetworkManager (it writes the file): 10.8.0.1; every name";
    for (const auto& r : {none, some, dns}) {
        ASSERT_TRUE(writeTunnelStats(dir.path(), "ABC-1", r));
        EXPECT_EQ(readTunnelStats(dir.path(), "ABC-1"), r);
    }
    EXPECT_EQ(encodeTunnelStats(some), "handshake 1765680000\nsent 123456789012\nreceived 42\n");
    EXPECT_EQ(decodeTunnelStats("handshake 0\nsent 1\nreceived 2\nlater 9\n"), (TunnelStatsRecord{std::nullopt, 1, 2}));
    // The DNS line stays one line whatever the helper sent.
    dns.dns = "a\nsent 9";
    EXPECT_EQ(encodeTunnelStats(dns), "handshake 1765680000\nsent 123456789012\nreceived 42\ndns a sent 9\n");
    for (const char* bad : {"", "handshake 1\nsent 1\n", "handshake x\nsent 1\nreceived 2\n", "handshake -1\nsent 1\nreceived 2\n"})
        EXPECT_FALSE(decodeTunnelStats(bad)) << bad;
    EXPECT_FALSE(writeTunnelStats(dir.path(), "../escape", some));
    removeTunnelStats(dir.path(), "ABC-1");
    EXPECT_FALSE(readTunnelStats(dir.path(), "ABC-1"));
}

// The client reads the file on its main queue: what is planted in its place (a FIFO nobody
// writes to, a file too large to be the provider's) is refused at once, never waited on.
TEST(TunnelStatsFileTest, AFifoOrAnOversizedFileInItsPlaceIsRefusedWithoutWaiting) {
    TempDir dir;
    const auto file = dir.path() / "ABC-1.stats";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(readTunnelStats(dir.path(), "ABC-1"));
    std::filesystem::remove(file);
    {
        std::ofstream big(file);
        big << encodeTunnelStats({std::nullopt, 1, 2}) << std::string(70000, '#') << '\n';
    }
    EXPECT_FALSE(readTunnelStats(dir.path(), "ABC-1"));
}

TEST(TunnelStatsFileTest, HandshakeAgeInSecondsMinutesOrHours) {
    auto now = system_clock::time_point(hours(500000));
    struct Case {
        system_clock::duration ago;
        HandshakeAge age;
    } cases[] = {{seconds(0), {0, HandshakeAge::Unit::seconds}},     {seconds(119), {119, HandshakeAge::Unit::seconds}},
                 {seconds(120), {2, HandshakeAge::Unit::minutes}},   {minutes(119), {119, HandshakeAge::Unit::minutes}},
                 {minutes(120), {2, HandshakeAge::Unit::hours}},     {-seconds(30), {0, HandshakeAge::Unit::seconds}}};
    for (const auto& c : cases) EXPECT_EQ(handshakeAge(now - c.ago, now), c.age);
}

}  // namespace
}  // namespace quilvex::testing

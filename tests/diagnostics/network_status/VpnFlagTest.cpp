/*
 * Checks that setVPNFlag keeps the in-memory flag in ProcessState and the "VPNFlag" default in
 * step: switching on stores true, and switching off removes the key. It also checks that
 * restoreVPNFlag reads the default back into the flag. The tests use MemoryDefaults, a JSON file
 * reopened in a new scope to stand for a restart, four racing threads, and a Defaults whose write
 * blocks on a latch to show that reading the flag never waits for a slow write.
 */
#include "diagnostics/VpnFlag.h"

#include "fakes/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace quilvex {
namespace {

// "VPNFlag" is present and holds the Boolean true.
bool storedTrue(const Defaults& d) {
    auto v = d.object("VPNFlag");
    // Only a stored bool true counts here, so an integer 1 would not pass, even though
    // restoreVPNFlag accepts it.
    return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

TEST(VpnFlagTest, SwitchingOnStoresTheDefaultAndSwitchingOffRemovesIt) {
    MemoryDefaults defaults;
    ProcessState state;
    setVPNFlag(true, defaults, state);
    EXPECT_TRUE(state.vpnFlag.load());
    EXPECT_TRUE(storedTrue(defaults));
    setVPNFlag(false, defaults, state);
    EXPECT_FALSE(state.vpnFlag.load());
    EXPECT_FALSE(defaults.object("VPNFlag").has_value()) << "switched off removes the key";
    // A second switch-off, with the key already gone, must not fail or put the key back.
    setVPNFlag(false, defaults, state);  // already off: still absent
    EXPECT_FALSE(defaults.object("VPNFlag").has_value());
}

TEST(VpnFlagTest, RestoreReadsTheDefault) {
    struct Case {
        const char* name;
        std::function<void(Defaults&)> store;
        bool expected;
    };
    // Stored value and the flag it must restore to: an integer 1 counts as on, while the text
    // "yes" and a missing key count as off.
    const std::vector<Case> cases = {
        {"absent", [](Defaults&) {}, false},
        {"true", [](Defaults& d) { d.set("VPNFlag", true); }, true},
        {"false", [](Defaults& d) { d.set("VPNFlag", false); }, false},
        {"integer 1", [](Defaults& d) { d.set("VPNFlag", std::int64_t{1}); }, true},
        {"text", [](Defaults& d) { d.set("VPNFlag", std::string("yes")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDefaults defaults;
        c.store(defaults);
        ProcessState state;
        // The flag starts at the opposite of the expected value, so the check proves that restore
        // wrote it.
        state.vpnFlag.store(!c.expected);
        EXPECT_EQ(restoreVPNFlag(defaults, state), c.expected);
        EXPECT_EQ(state.vpnFlag.load(), c.expected);
    }
}

// Each block opens a new JsonFileDefaults on the same file, so the value can only pass between
// blocks through the file.
TEST(VpnFlagTest, SurvivesARestartThroughTheDefaultsFile) {
    testing::TempDir dir;
    auto file = dir / "standard.json";
    {
        JsonFileDefaults defaults(file);
        ProcessState state;
        setVPNFlag(true, defaults, state);
    }
    {
        JsonFileDefaults defaults(file);
        ProcessState state;
        EXPECT_TRUE(restoreVPNFlag(defaults, state));
        setVPNFlag(false, defaults, state);
    }
    JsonFileDefaults defaults(file);
    ProcessState state;
    EXPECT_FALSE(restoreVPNFlag(defaults, state));
    EXPECT_FALSE(defaults.object("VPNFlag").has_value());
}

// Four threads each make 500 switches. However they interleave, the final flag must match whether
// the key is present, so a flag store and its defaults write from different threads must never end
// up in opposite orders.
TEST(VpnFlagTest, RacingSwitchesLeaveFlagAndDefaultAgreeing) {
    MemoryDefaults defaults;
    ProcessState state;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t sets true when i+t is even, so neighbouring threads always ask for opposite
            // values at the same step.
            for (int i = 0; i < 500; ++i) setVPNFlag((i + t) % 2 == 0, defaults, state);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(state.vpnFlag.load(), defaults.object("VPNFlag").has_value());
}


// The default's write may be slow (a full disk, a network home folder): while it lasts, the flag
// itself stays readable and settable from other threads.
TEST(VpnFlagTest, TheFlagStaysReadableWhileTheDefaultIsWritten) {
    struct SlowDefaults final : Defaults {
        std::latch entered{1}, release{1};
        MemoryDefaults inner;
        std::optional<DefaultsValue> object(const std::string& key) const override { return inner.object(key); }
        // set signals entered and then blocks until release is counted down, which holds the
        // writer inside the defaults write.
        void set(const std::string& key, DefaultsValue value) override {
            entered.count_down();
            release.wait();
            inner.set(key, std::move(value));
        }
        void remove(const std::string& key) override { inner.remove(key); }
    } defaults;
    ProcessState state;
    std::thread writer([&] { setVPNFlag(true, defaults, state); });
    // From here the writer is stuck in set, and the flag is read on another thread with a
    // ten-second limit.
    defaults.entered.wait();
    auto reader = std::async(std::launch::async, [&] { return state.vpnFlag.load(); });
    bool answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The latch is released whatever the reader did, so that writer.join cannot hang.
    defaults.release.count_down();
    writer.join();
    ASSERT_TRUE(answered) << "reading the flag waited for the defaults write";
    // The reader saw true, so the flag was already set before the defaults write finished.
    EXPECT_TRUE(reader.get());
    EXPECT_TRUE(storedTrue(defaults));
}

}  // namespace
}  // namespace quilvex

/*
 * Tests for the platform layer: file writes, JSON defaults, bundle and localization look-ups,
 * deployment settings, detached launches, notifications and queues. Each test builds its own state
 * from a TempDir, ManualQueues, AsioQueues or a fresh object, so no state crosses between tests.
 * Failing input is checked beside the normal path: missing files, malformed JSON, wrong types,
 * out-of-range values and paths that try to leave their root.
 */
#include "fakes/ManualQueues.h"
#include "fakes/TempDir.h"
#include "fakes/TestPlatform.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Deployment.h"
#include "platform/DetachedProcess.h"
#include "platform/Files.h"
#include "platform/Locations.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <thread>

namespace quilvex::testing {
namespace {

using namespace std::chrono_literals;

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporaries) {
    TempDir dir;
    auto file = dir / "sub/file.json";
    // The parent `sub` does not exist yet, so the write must create it. The first write sets mode
    // 0600.
    ASSERT_TRUE(writeFileAtomically(file, "first", 0600));
    ASSERT_TRUE(writeFileAtomically(file, "second"));
    EXPECT_EQ(readFile(file), "second");
    // After two writes the directory holds only the file itself, with no temporary left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);
    // A path that cannot be created gives false instead of throwing.
    EXPECT_FALSE(writeFileAtomically("/proc/nonexistent/x", "y"));
    // A missing file gives an empty optional, which is not the same as an empty string.
    EXPECT_FALSE(readFile(dir / "missing").has_value());
}

TEST(Defaults, JsonFilePersistsTypedValues) {
    TempDir dir;
    auto file = dir / "config/com.dravenholt.quilvex.json";
    {
        JsonFileDefaults d(file);
        d.set("VPNFlag", true);
        d.set("ServerAlias", std::string("alt.example"));
        d.set("count", std::int64_t{3});
        d.set("gone", true);
        d.remove("gone");
    }
    JsonFileDefaults d(file);
    EXPECT_TRUE(d.boolValue("VPNFlag"));
    EXPECT_EQ(d.stringValue("ServerAlias"), "alt.example");
    EXPECT_EQ(d.intValue("count"), 3);
    EXPECT_FALSE(d.object("gone").has_value());
    // Reads of another type are absent; a missing bool reads false.
    EXPECT_FALSE(d.stringValue("VPNFlag").has_value());
    EXPECT_FALSE(d.boolValue("missing"));
    auto mode = std::filesystem::status(file).permissions();
    // The defaults file must not be readable by others.
    EXPECT_EQ(mode & std::filesystem::perms::others_read, std::filesystem::perms::none);
}

TEST(Defaults, MalformedFileStartsEmptyAndIsReplacedOnWrite) {
    TempDir dir;
    auto file = dir / "d.json";
    // Malformed content must not stop construction: the defaults start empty, and the next set
    // rewrites the file so that a fresh instance can read it.
    writeFileAtomically(file, "{not json");
    JsonFileDefaults d(file);
    EXPECT_FALSE(d.object("x").has_value());
    d.set("x", true);
    EXPECT_TRUE(JsonFileDefaults(file).boolValue("x"));
}

TEST(Bundle, ReadsInfoPlistAndNestedKeys) {
    TempDir dir;
    writeFileAtomically(dir / "X.app/Contents/Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.dravenholt.quilvex</string>
  <key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>group.x.packetTunnelSE</string></dict>
  <key>Number</key><integer>3</integer>
</dict></plist>)");
    Bundle b(dir / "X.app", "en");
    EXPECT_EQ(b.bundleIdentifier(), "com.dravenholt.quilvex");
    // A vector of keys walks down the nested dicts.
    EXPECT_EQ(b.infoString(std::vector<std::string>{"NetworkExtension", "NEMachServiceName"}), "group.x.packetTunnelSE");
    // `Number` is an integer, and infoString answers only for string values.
    EXPECT_FALSE(b.infoString("Number").has_value());
    EXPECT_FALSE(b.infoString("Missing").has_value());
    // A bundle with no Info.plist has no identifier; the call does not throw.
    EXPECT_FALSE(Bundle(dir / "None.app").bundleIdentifier().has_value());
    // Drops `Contents/MacOS/<executable>` to reach the `.app` directory.
    EXPECT_EQ(Bundle::rootOfExecutable("/opt/q/quilvex.app/Contents/MacOS/quilvex"), "/opt/q/quilvex.app");
}

TEST(Bundle, LocalizedStringsFallBackToEnglishThenTheKey) {
    TempDir dir;
    // The table mixes a line comment, a block comment, escaped quotes and newline, and a pair
    // written with no spaces.
    writeFileAtomically(dir / "X.app/Contents/Resources/en.lproj/Localizable.strings",
                        "// comment\n\"a\" = \"A\";\n\"b\" = \"B \\\"quoted\\\"\\n\";\n/* block */ \"c\"=\"C\";");
    writeFileAtomically(dir / "X.app/Contents/Resources/zh-Hans.lproj/Localizable.strings", "\"a\" = \"甲\";");
    // The zh-Hans table has only "a", so "b" and "c" come from English and an unknown key comes
    // back as itself.
    Bundle zh(dir / "X.app", "zh-Hans");
    EXPECT_EQ(zh.localizedString("a"), "甲");
    EXPECT_EQ(zh.localizedString("b"), "B \"quoted\"\n");
    EXPECT_EQ(zh.localizedString("c"), "C");
    EXPECT_EQ(zh.localizedString("missing"), "missing");
    // Each `%@` takes the next argument in order, and `%%` becomes a single `%`.
    EXPECT_EQ(formatLocalized("v %@ (%@) 100%%", {"1", "2"}), "v 1 (2) 100%");
    // Simplified and Traditional Chinese are told apart by country, "C" maps to English, and the
    // modifier after '@' is dropped.
    struct { const char* locale; const char* lproj; } cases[] = {
        {"zh_CN.UTF-8", "zh-Hans"}, {"zh_TW.UTF-8", "zh-Hant"}, {"en_US.UTF-8", "en"}, {"C", "en"}, {"de_DE@euro", "de"}};
    for (auto c : cases) EXPECT_EQ(lprojForLocale(c.locale), c.lproj) << c.locale;
}

TEST(Locations, AppGroupContainerAndDefaultsFiles) {
    TempDir dir;
    auto l = Locations::under(dir.path());
    auto c = l.appGroupContainer("group.com.dravenholt.quilvex");
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::filesystem::is_directory(*c));
    // An empty ID and one with `..` are both refused, so a container cannot lie outside the root.
    EXPECT_FALSE(l.appGroupContainer("").has_value());
    EXPECT_FALSE(l.appGroupContainer("../escape").has_value());
    EXPECT_EQ(l.defaultsFile("x").filename(), "x.json");
}

TEST(Platform, MissingAppGroupFallsBackToStandardDefaults) {
    // The bundle info names no app group, so the platform has no container, the group defaults are
    // the standard ones, and one system log entry says why.
    TestPlatform tp(std::map<std::string, std::string>{{"CFBundleIdentifier", "com.dravenholt.quilvex"}});
    EXPECT_FALSE(tp.platform.appGroupContainer.has_value());
    EXPECT_EQ(tp.platform.groupDefaults, tp.platform.standardDefaults);
    ASSERT_EQ(tp.systemLog->entries().size(), 1u);
    EXPECT_EQ(tp.systemLog->entries()[0].message, "Cannot obtain app group ID from bundle");
}

TEST(Deployment, FileOverridesBuiltInValues) {
    TempDir dir;
    writeFileAtomically(dir / "d.json", R"({"serviceHost": "127.0.0.1.example", "originCAFiles": ["/tmp/ca.pem"]})");
    auto d = Deployment::fromFile(dir / "d.json");
    EXPECT_EQ(d.serviceHost, "127.0.0.1.example");
    EXPECT_EQ(d.originCAFiles, std::vector<std::string>{"/tmp/ca.pem"});
    // A key absent from the file keeps its built-in value.
    EXPECT_EQ(d.dohURL, Deployment::builtIn().dohURL);
    writeFileAtomically(dir / "bad.json", R"({"serviceHost": 3})");
    // A value of the wrong type throws, and so does a missing file.
    EXPECT_THROW(Deployment::fromFile(dir / "bad.json"), std::runtime_error);
    EXPECT_THROW(Deployment::fromFile(dir / "missing.json"), std::runtime_error);
}

TEST(Deployment, DirectRangesAreAddressRanges) {
    TempDir dir;
    EXPECT_TRUE(Deployment::builtIn().directRanges.empty());
    writeFileAtomically(dir / "d.json", R"({"directRanges": ["198.51.100.0/24", "2001:db8::/32"]})");
    EXPECT_EQ(Deployment::fromFile(dir / "d.json").directRanges,
              (std::vector<std::string>{"198.51.100.0/24", "2001:db8::/32"}));
    // A host name, the whole-address-space range and a prefix longer than 32 bits are all refused.
    for (const char* bad : {R"({"directRanges": ["example.com"]})", R"({"directRanges": ["0.0.0.0/0"]})",
                            R"({"directRanges": ["10.0.0.0/33"]})"}) {
        writeFileAtomically(dir / "bad.json", bad);
        EXPECT_THROW(Deployment::fromFile(dir / "bad.json"), std::runtime_error) << bad;
    }
}

TEST(Deployment, OriginPortMustBeAPortNumber) {
    TempDir dir;
    EXPECT_EQ(Deployment::builtIn().originPort, 443);
    writeFileAtomically(dir / "d.json", R"({"originPort": 8443})");
    EXPECT_EQ(Deployment::fromFile(dir / "d.json").originPort, 8443);
    // Zero and 65536 are outside the port range, and a quoted number has the wrong type.
    for (const char* bad : {R"({"originPort": 0})", R"({"originPort": 65536})", R"({"originPort": "443"})"}) {
        writeFileAtomically(dir / "bad.json", bad);
        EXPECT_THROW(Deployment::fromFile(dir / "bad.json"), std::runtime_error) << bad;
    }
}

// A caller checks the program's status right after the launch (the tunnel's status file names
// its pid): by then /proc must name the program, not the caller's own image before the exec.
TEST(DetachedProcess, TheProgramRunsOnceTheLaunchReturnsAndAFailedExecIsNoStart) {
    const std::filesystem::path sleep = "/bin/sleep";
    // Twenty rounds, because a check made right after the launch might catch the caller's image
    // only now and then.
    for (int i = 0; i < 20; ++i) {
        pid_t published = 0;
        // The callback gets the pid before the launch returns, and it must match the pid returned.
        auto pid = launchDetached(sleep, {"30"}, [&](pid_t p) { published = p; });
        ASSERT_TRUE(pid);
        EXPECT_EQ(*pid, published);
        EXPECT_TRUE(processRuns(*pid, sleep)) << "round " << i;
        ::kill(*pid, SIGKILL);
    }
    TempDir dir;
    auto notExecutable = dir / "program";
    // Mode 0644 leaves the file without execute permission, so the exec fails.
    ASSERT_TRUE(writeFileAtomically(notExecutable, "#!/bin/sh\n", 0644));
    bool published = false;
    EXPECT_FALSE(launchDetached(notExecutable, {}, [&](pid_t) { published = true; }));
    // The pid is still handed to the callback although the launch reports no start.
    EXPECT_TRUE(published);
}

TEST(NotificationCenter, ReleasingTheTokenRemovesTheObserver) {
    NotificationCenter center;
    int seen = 0, other = 0;
    int sender = 0, stranger = 0;
    {
        // A null sender observes every sender; `&sender` observes only that one. So "wake" from
        // the stranger counts only for `any`, and "sleep" reaches neither.
        auto any = center.addObserver("wake", nullptr, nullptr, [&](const Notification&) { ++seen; });
        auto only = center.addObserver("wake", &sender, nullptr, [&](const Notification&) { ++other; });
        center.post({"wake", &sender});
        center.post({"wake", &stranger});
        center.post({"sleep", nullptr});
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(other, 1);
        EXPECT_EQ(center.observerCount("wake"), 2u);
    }
    // Releasing the tokens at the end of the scope removed both observers, so this post reaches no
    // one.
    EXPECT_EQ(center.observerCount("wake"), 0u);
    center.post({"wake", nullptr});
    EXPECT_EQ(seen, 2);
}

TEST(NotificationCenter, QueuedObserverRemovedBeforeDeliveryIsNotCalled) {
    ManualQueues queues;
    NotificationCenter center;
    int seen = 0;
    // Delivery goes through the main queue, so posting only queues the call. Dropping the token
    // before the queues run means the call never happens.
    auto token = center.addObserver("n", nullptr, queues.main(), [&](const Notification&) { ++seen; });
    center.post({"n", nullptr});
    token.reset();
    queues.runUntilIdle();
    EXPECT_EQ(seen, 0);
}

TEST(ManualQueues, TimersFireInDueOrderAndCancelledOnesDoNot) {
    ManualQueues q;
    std::vector<int> order;
    q.main()->asyncAfter(3s, [&] { order.push_back(3); });
    auto cancelled = q.global()->asyncAfter(2s, [&] { order.push_back(2); });
    q.makeSerial("s")->asyncAfter(1s, [&] { order.push_back(1); });
    cancelled->cancel();
    // All three queues share one manual time: at 2.5s the 1s timer has fired, the 2s timer was
    // cancelled and the 3s timer is still waiting.
    q.advance(2500ms);
    EXPECT_EQ(order, std::vector<int>{1});
    q.advance(500ms);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(AsioQueues, SerialQueueRunsInOrderOffTheCallingThread) {
    AsioQueues queues(2);
    auto serial = queues.makeSerial("test.serial");
    std::mutex m;
    std::vector<int> seen;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
        // Each task records its index under the mutex, and the last one releases the wait.
        serial->async([&, i] {
            EXPECT_TRUE(serial->isCurrent());
            std::lock_guard lock(m);
            seen.push_back(i);
            if (i == 99) done.set_value();
        });
    }
    // The posting thread is never the serial queue.
    EXPECT_FALSE(serial->isCurrent());
    done.get_future().wait();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

// The same promises whether the main queue is the io_context or GLib's main loop.
TEST(AsioQueues, MainQueueRunsOnTheThreadThatRunsItAndStops) {
    for (bool onGLib : {false, true}) {
        SCOPED_TRACE(onGLib ? "GLib main loop" : "io_context");
        AsioQueues queues(2);
        if (onGLib) queues.runMainOnGLib();
        EXPECT_EQ(queues.mainRunsOnGLib(), onGLib);
        auto main = queues.main();
        std::thread::id ran;
        bool cancelledRan = false;
        bool fromPool = false;
        auto handle = main->asyncAfter(10ms, [&] { cancelledRan = true; });
        handle->cancel();
        // Work posted from the pool; the stop comes after it.
        queues.global()->async([&] {
            main->async([&] {
                fromPool = main->isCurrent();
                main->asyncAfter(20ms, [&] {
                    ran = std::this_thread::get_id();
                    EXPECT_TRUE(main->isCurrent());
                    // Stopping from inside main's own timer ends runMain below, on the thread that
                    // called it.
                    queues.stopMain();
                });
            });
        });
        queues.runMain();
        EXPECT_EQ(ran, std::this_thread::get_id());
        // The timer cancelled before runMain never fired.
        EXPECT_FALSE(cancelledRan);
        EXPECT_TRUE(fromPool);
        queues.runMain();  // returns at once after stopMain
    }
}

}  // namespace
}  // namespace quilvex::testing

/*
 * Tests the logger's set-up, its ring of fixed slots and its dump files against a fake platform
 * whose clock, system log and app-group container the tests control. A GlobalLogger starts with no
 * logger; the first configureGlobal opens the ring file and writes the version line, and later
 * writes, dumps and clears all act on that ring. Helpers read the ring's raw bytes and parse dump
 * files back into plain texts, so the checks compare stored lines. startLogging and finishLogging
 * are tested as a pair around a run marker file: a marker left behind makes the next start dump
 * the old ring before clearing it.
 */
#include "diagnostics/logger/Logger.h"

#include "diagnostics/ringlog/RingLog.h"
#include "fakes/TestPlatform.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

namespace quilvex {
namespace {

using namespace std::chrono_literals;
using testing::TestPlatform;
namespace fs = std::filesystem;

// The exact error texts the system log is expected to receive when set-up fails, one for a missing
// path and one for a file that cannot be opened.
const char* kNoPath = "Unable to determine log destination path. Log will not be saved to file.";
const char* kCannotOpen = "Unable to open log file for writing. Log will not be saved to file.";

// Sets TZ for one scope so local-time file names are predictable, then puts back the earlier
// value, or removes TZ if there was none.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ; without it, local-time conversions could keep the
        // old zone.
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was unset on entry, which tells the destructor to unset it rather than set an
    // empty value.
    std::optional<std::string> saved_;
};

// The texts of the ring's used slots, in slot order.
std::vector<std::string> ringTexts(const Logger& logger) {
    std::vector<std::string> out;
    const char* b = static_cast<const char*>(logger.ring());
    // Slot i's stamp is read from byte 8 + 520·i and its text starts 8 bytes later; for slot 2
    // that is byte 1048 and byte 1056. A zero stamp marks a slot never written, so only used slots
    // are returned.
    for (std::size_t i = 0; i < kRingLogSlots; ++i) {
        std::uint64_t stamp;
        std::memcpy(&stamp, b + 8 + 520 * i, 8);
        if (stamp) out.emplace_back(b + 16 + 520 * i);
    }
    return out;
}

std::vector<std::string> dumpedTexts(const std::string& dump) {
    std::vector<std::string> out;
    std::istringstream in(dump);
    // Keeps what follows the first ": " on each line, so a dump line compares with the ring text
    // it came from.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(": ") + 2));
    return out;
}

std::vector<fs::path> dumpsIn(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("log-dump")) out.push_back(e.path());
    return out;
}

TEST(Logger, ConfigureGlobalOpensTheRingAndRecordsTheVersion) {
    TestPlatform t;
    GlobalLogger logs(t.platform);
    EXPECT_EQ(logs.logger(), nullptr);
    // Written before any logger exists, so the ring checked below holds the version line alone.
    logs.writeLine("dropped: no logger yet");
    auto file = *t.platform.appGroupContainer / "tunnel-log.bin";
    logs.configureGlobal("APP", file);
    auto logger = logs.logger();
    ASSERT_NE(logger, nullptr);
    // The ring file reaches its full fixed size as soon as it is opened, before any line beyond
    // the version.
    EXPECT_EQ(fs::file_size(file), kRingLogFileSize);
    EXPECT_EQ(ringTexts(*logger), std::vector<std::string>{"[APP] App version: 2.1 (45)"});
    EXPECT_TRUE(t.systemLog->entries().empty());

    // A second call with another tag or file changes nothing.
    logs.configureGlobal("OTHER", *t.platform.appGroupContainer / "other.bin");
    EXPECT_EQ(logs.logger(), logger);
    EXPECT_EQ(logger->tag(), "APP");
    EXPECT_FALSE(fs::exists(*t.platform.appGroupContainer / "other.bin"));
    EXPECT_EQ(ringTexts(*logger).size(), 1u);
}

TEST(Logger, SetUpFailuresGoToTheSystemLogAndLeaveLoggingOff) {
    TestPlatform t;
    GlobalLogger logs(t.platform);
    // No path at all gives the no-path error; the next call, with a folder that does not exist,
    // gives the cannot-open error, and each comes once at Error level.
    logs.configureGlobal("APP", std::nullopt);
    EXPECT_EQ(logs.logger(), nullptr);
    logs.configureGlobal("APP", t.dir / "missing-folder" / "tunnel-log.bin");
    EXPECT_EQ(logs.logger(), nullptr);
    auto entries = t.systemLog->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[0].message, kNoPath);
    EXPECT_EQ(entries[1].level, LogLevel::Error);
    EXPECT_EQ(entries[1].message, kCannotOpen);

    // Logging stays off quietly; a later successful set-up still works.
    logs.writeLine("nothing");
    logs.configureGlobal("APP", t.dir / "tunnel-log.bin");
    EXPECT_NE(logs.logger(), nullptr);
}

TEST(Logger, VersionTextFromTheBundle) {
    struct Case {
        std::map<std::string, std::string> info;
        std::string expected;
    };
    std::vector<Case> cases = {
        {{{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "7"}}, "1.2 (7)"},
        {{{"CFBundleShortVersionString", "1.2"}}, "1.2"},
        {{{"CFBundleVersion", "7"}}, "Unknown version (7)"},
        {{}, "Unknown version"},
    };
    for (const auto& c : cases) {
        auto info = c.info;
        // Every case keeps an app group id, so the fake platform has a container for the ring; the
        // no-container cases further down leave it out.
        info["com.quilvex.macos.app_group_id"] = "group.test";
        TestPlatform t(info);
        EXPECT_EQ(GlobalLogger::versionText(*t.platform.bundle), c.expected);
        GlobalLogger logs(t.platform);
        logs.configureGlobal("APP", *t.platform.appGroupContainer / "tunnel-log.bin");
        ASSERT_NE(logs.logger(), nullptr);
        EXPECT_EQ(ringTexts(*logs.logger()), std::vector<std::string>{"[APP] App version: " + c.expected});
    }
}

TEST(Logger, WriteLineTrimsNewlinesAtBothEndsOnly) {
    TestPlatform t;
    GlobalLogger logs(t.platform);
    logs.configureGlobal("APP", t.dir / "tunnel-log.bin");
    auto logger = logs.logger();
    ASSERT_NE(logger, nullptr);
    // Clearing drops the version line, so the ring holds only the lines written below, in order.
    logger->clear();
    // Only line-break characters at the two ends are cut: spaces stay, an inner newline stays,
    // non-ASCII bytes inside the text stay, and input made only of newlines leaves the tag and an
    // empty message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\n\r\nhello\n", "[APP] hello"},
        {"  spaced  \n", "[APP]   spaced  "},
        {"two\nlines\r\n", "[APP] two\nlines"},
        {"\xE2\x80\xA8" "sep\xC2\x85\v\f", "[APP] sep"},
        {"\n\n", "[APP] "},
        {"caf\xC3\xA9", "[APP] caf\xC3\xA9"},
    };
    for (const auto& [in, stored] : cases) logs.writeLine(in);
    auto texts = ringTexts(*logger);
    ASSERT_EQ(texts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(texts[i], cases[i].second) << i;
}

TEST(Logger, WriteLogDumpNamesTheFileInLocalTime) {
    // A fixed zone five hours behind UTC: 2026-07-04 03:04:05.678 UTC becomes 2026-07-03 22:04:05
    // local, and the name keeps whole seconds only.
    ScopedTimeZone tz("<-05>5");
    TestPlatform t;
    t.clock->setWall(std::chrono::sys_days{std::chrono::year{2026} / 7 / 4} + 3h + 4min + 5s + 678ms);
    GlobalLogger logs(t.platform);
    logs.configureGlobal("APP", *t.platform.appGroupContainer / "tunnel-log.bin");
    logs.writeLine("connected");
    logs.writeLogDump();

    auto file = *t.platform.appGroupContainer / "log-dump_2026-07-03_22-04-05.txt";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(dumpedTexts(readFile(file).value()),
              (std::vector<std::string>{"[APP] App version: 2.1 (45)", "[APP] connected"}));
}

TEST(Logger, TwoDumpsInOneSecondShareTheNameAndTheSecondWins) {
    // As the expected name shows, the fake clock starts at midnight 2026-01-01 UTC; 900 ms later
    // is still second 00, so both dumps get one name.
    ScopedTimeZone tz("UTC0");
    TestPlatform t;
    GlobalLogger logs(t.platform);
    logs.configureGlobal("APP", *t.platform.appGroupContainer / "tunnel-log.bin");
    logs.writeLogDump();
    logs.writeLine("later");
    t.clock->advance(900ms);
    logs.writeLogDump();
    auto dumps = dumpsIn(*t.platform.appGroupContainer);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].filename(), "log-dump_2026-01-01_00-00-00.txt");
    // The file holds the second dump's content, which is the only one with the line written in
    // between.
    EXPECT_EQ(dumpedTexts(readFile(dumps[0]).value()).back(), "[APP] later");
}

TEST(Logger, EmptyOrImpossibleDumpsLeaveNoFile) {
    ScopedTimeZone tz("UTC0");
    {
        SCOPED_TRACE("empty ring");
        TestPlatform t;
        GlobalLogger logs(t.platform);
        logs.configureGlobal("APP", *t.platform.appGroupContainer / "tunnel-log.bin");
        // With every slot cleared there is nothing to dump, so no file is made.
        logs.logger()->clear();
        logs.writeLogDump();
        EXPECT_TRUE(dumpsIn(*t.platform.appGroupContainer).empty());
    }
    {
        SCOPED_TRACE("no logger");
        TestPlatform t;
        GlobalLogger logs(t.platform);
        logs.writeLogDump();
        EXPECT_TRUE(dumpsIn(*t.platform.appGroupContainer).empty());
    }
    {
        SCOPED_TRACE("no container");
        TestPlatform t(std::map<std::string, std::string>{{"CFBundleShortVersionString", "1"}});
        ASSERT_FALSE(t.platform.appGroupContainer);
        GlobalLogger logs(t.platform);
        logs.configureGlobal("APP", t.dir / "tunnel-log.bin");
        logs.writeLogDump();
        // Searches the whole test folder, because without a container there is no single folder a
        // dump could have gone into.
        for (const auto& e : fs::recursive_directory_iterator(t.dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("log-dump")) << e.path();
    }
    {
        SCOPED_TRACE("dump fails");
        TestPlatform t;
        GlobalLogger logs(t.platform);
        logs.configureGlobal("APP", *t.platform.appGroupContainer / "tunnel-log.bin");
        // A folder in the way of the dump's name: the dump fails and the folder stays.
        fs::create_directories(*t.platform.appGroupContainer / "log-dump_2026-01-01_00-00-00.txt");
        logs.writeLogDump();
        EXPECT_TRUE(fs::is_directory(*t.platform.appGroupContainer / "log-dump_2026-01-01_00-00-00.txt"));
    }
}

TEST(Logger, StartLoggingClearsTheRingKeepsTheVersionAndDeletesOldDumps) {
    TestPlatform t;
    const fs::path container = *t.platform.appGroupContainer;
    // The previous run left lines in the ring and dumps beside it.
    void* old = ring_log_open((container / "tunnel-log.bin").c_str());
    ASSERT_NE(old, nullptr);
    ring_log_write(old, "APP", "from the last run");
    ring_log_close(old);
    // Every name starting with "log-dump", including a bare one, a longer word and a folder with
    // content, is expected to be deleted; "my-log-dump.txt" survives because the prefix is not at
    // the start.
    for (const char* name : {"log-dump_2025-01-01_00-00-00.txt", "log-dump", "log-dumpster.txt"})
        ASSERT_TRUE(writeFileAtomically(container / name, "x"));
    fs::create_directories(container / "log-dump-folder" / "inner");
    ASSERT_TRUE(writeFileAtomically(container / "last-error.txt", "kept"));
    ASSERT_TRUE(writeFileAtomically(container / "my-log-dump.txt", "kept"));

    GlobalLogger logs(t.platform);
    startLogging(logs);
    auto logger = logs.logger();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->tag(), "APP");
    EXPECT_EQ(ringTexts(*logger), std::vector<std::string>{"[APP] App version: 2.1 (45)"});
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(container)) left.insert(e.path().filename().string());
    // The ring of a run that left no marker is not dumped; this run's marker is down.
    EXPECT_EQ(left, (std::set<std::string>{"tunnel-log.bin", "last-error.txt", "my-log-dump.txt", "app-running.pid"}));
}

// A run that ends without finishing (a crash, a kill) leaves its marker: the next start dumps
// the ring as that run left it before clearing, keeps that dump through the clean-up and says
// so in the new ring. A clean finish removes the marker, so the start after it dumps nothing.
TEST(Logger, StartAfterAnUncleanEndKeepsThePreviousRunsLog) {
    ScopedTimeZone tz("UTC0");
    TestPlatform t;
    const fs::path container = *t.platform.appGroupContainer;
    {
        GlobalLogger crashed(t.platform);
        EXPECT_FALSE(startLogging(crashed).crashDump.has_value());
        EXPECT_TRUE(fs::exists(container / kRunMarkerFileName));
        ASSERT_TRUE(writeFileAtomically(container / "log-dump_2025-12-31_00-00-00.txt", "older"));
        crashed.writeLine("last words before the crash");
    }  // no finishLogging: the process died

    // Sixty seconds on from the fake clock's start gives the crash dump the name ending 00-01-00.
    t.clock->advance(60s);
    GlobalLogger next(t.platform);
    LogStart start = startLogging(next);
    ASSERT_TRUE(start.crashDump.has_value());
    EXPECT_EQ(start.crashDump->filename(), "log-dump_2026-01-01_00-01-00.txt");
    EXPECT_EQ(dumpedTexts(readFile(*start.crashDump).value()),
              (std::vector<std::string>{"[APP] App version: 2.1 (45)", "[APP] last words before the crash"}));
    // Only the older dump is counted as deleted: the crash dump just written is kept and is the
    // only dump left.
    EXPECT_EQ(start.deletedDumps, 1u);
    EXPECT_EQ(dumpsIn(container), std::vector<fs::path>{*start.crashDump});
    EXPECT_EQ(ringTexts(*next.logger()),
              (std::vector<std::string>{"[APP] App version: 2.1 (45)",
                                        "[APP] The previous run did not end cleanly; its log is in "
                                        "log-dump_2026-01-01_00-01-00.txt"}));

    t.clock->advance(60s);
    auto finished = finishLogging(next);
    ASSERT_TRUE(finished.has_value());
    EXPECT_FALSE(fs::exists(container / kRunMarkerFileName));

    GlobalLogger afterCleanEnd(t.platform);
    LogStart clean = startLogging(afterCleanEnd);
    EXPECT_FALSE(clean.crashDump.has_value());
    // The start after a clean end writes no crash dump, reports two deleted dumps and leaves none
    // in the container.
    EXPECT_EQ(clean.deletedDumps, 2u);
    EXPECT_TRUE(dumpsIn(container).empty());
}

TEST(Logger, StartLoggingWithoutContainerReportsAndGoesOn) {
    TestPlatform t(std::map<std::string, std::string>{{"CFBundleShortVersionString", "1"}});
    GlobalLogger logs(t.platform);
    startLogging(logs);
    EXPECT_EQ(logs.logger(), nullptr);
    auto entries = t.systemLog->entries();
    ASSERT_FALSE(entries.empty());
    // The missing container is reported with the same no-path text that configureGlobal uses, and
    // start-up carries on without a logger.
    EXPECT_EQ(entries.back().message, kNoPath);
}

TEST(Logger, DeleteOldLogDumpsToleratesAMissingFolder) {
    TestPlatform t;
    // A folder that does not exist counts as zero deleted dumps rather than an error.
    EXPECT_EQ(deleteOldLogDumps(t.dir / "nope"), 0u);
}

}  // namespace
}  // namespace quilvex

// The JSON defaults file shared by several processes of one user (the client, quilvexctl).
#include "fakes/TempDir.h"
#include "platform/Defaults.h"
#include "platform/FailureLog.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quilvex::testing {
namespace {

// Two processes, each with the view it loaded before the other wrote, change their own keys at
// the same time: every key of both, and the one set before, is in the file afterwards.
TEST(SharedDefaults, WritersInTwoProcessesKeepEachOthersKeys) {
    constexpr int kKeys = 100;
    TempDir dir;
    auto file = dir / "config/com.dravenholt.quilvex.json";
    JsonFileDefaults(file).set("before", std::string("kept"));
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            JsonFileDefaults mine(file);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            for (int i = 0; i < kKeys; ++i) mine.set("p" + std::to_string(p) + "-" + std::to_string(i), std::int64_t{i});
            _exit(0);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // both start together
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    JsonFileDefaults after(file);
    EXPECT_EQ(after.stringValue("before"), "kept");
    int missing = 0;
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kKeys; ++i)
            missing += after.intValue("p" + std::to_string(p) + "-" + std::to_string(i)) != std::int64_t{i};
    EXPECT_EQ(missing, 0);
}

// Two views of one file stand for two processes: a change made through one is seen by the
// other's reads, and a write through the stale view never brings back a key the other removed.
TEST(SharedDefaults, AStaleViewNeitherHidesNorUndoesAnotherWriter) {
    TempDir dir;
    auto file = dir / "d.json";
    JsonFileDefaults a(file), b(file);
    a.set("gone", true);
    EXPECT_TRUE(b.boolValue("gone"));
    b.remove("gone");
    b.set("fromB", std::string("b"));
    EXPECT_FALSE(a.object("gone").has_value());
    a.set("fromA", std::string("a"));
    JsonFileDefaults fresh(file);
    EXPECT_FALSE(fresh.object("gone").has_value());
    EXPECT_EQ(fresh.stringValue("fromA"), "a");
    EXPECT_EQ(fresh.stringValue("fromB"), "b");
}

TEST(SharedDefaults, AFailedWriteLeavesALineAndKeepsTheValueInMemory) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomically(dir / "blocker", "a file, not a folder"));
    auto failures = std::make_shared<FailureLog>();
    std::vector<std::string> lines;
    failures->attach([&](std::string_view l) { lines.emplace_back(l); });
    JsonFileDefaults d(dir / "blocker/d.json", failures);
    d.set("VPNFlag", true);
    d.set("other", true);
    EXPECT_TRUE(d.boolValue("VPNFlag"));
    EXPECT_TRUE(d.boolValue("other"));
    EXPECT_EQ(lines, (std::vector<std::string>{"Defaults: cannot write d.json", "Defaults: cannot write d.json"}));
}

TEST(FailureLogTest, LinesWaitForTheSinkUpToTheLimit) {
    FailureLog log;
    for (std::size_t i = 0; i < FailureLog::kWaitingLines + 5; ++i) log.write("early " + std::to_string(i));
    std::vector<std::string> lines;
    log.attach([&](std::string_view l) { lines.emplace_back(l); });
    log.write("late");
    ASSERT_EQ(lines.size(), FailureLog::kWaitingLines + 1);
    EXPECT_EQ(lines.front(), "early 0");
    EXPECT_EQ(lines[FailureLog::kWaitingLines - 1], "early " + std::to_string(FailureLog::kWaitingLines - 1));
    EXPECT_EQ(lines.back(), "late");
}

}  // namespace
}  // namespace quilvex::testing

// Runs the built LoginItemHelper inside a bundle laid out in a temporary folder, with a
// stand-in main application, and checks its outputs and exit statuses.
#include "LoginHelper.h"

#include "fakes/TempDir.h"
#include "fakes/TestPlatform.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>

namespace quilvex::loginhelper {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeInfoPlist;

// The helper's Info.plist names kAppId and kGroupId. The main bundle's Info.plist uses kAppId as
// its CFBundleIdentifier, so the helper accepts it as its own application. container() builds the
// expected stamp location from kGroupId.
const char* kAppId = "com.dravenholt.quilvex";
const char* kGroupId = "group.com.dravenholt.quilvex";

// Every key a passing run needs. Tests erase or change a single entry to reach one particular
// failure exit, so adding a required key to the helper means adding it here too.
std::map<std::string, std::string> helperInfo() {
    return {{"CFBundleIdentifier", std::string(kAppId) + ".login-item-helper"},
            {"CFBundleExecutable", "LoginItemHelper"},
            {kAppIdKey, kAppId},
            {kAppGroupIdKey, kGroupId}};
}

// Splits a file into lines without their newlines. A missing file reads as "" and yields an empty
// vector, which the polling loop in ARunningApplicationIsNotStartedTwice takes to mean the
// instance has not logged yet.
std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(readFile(file).value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// An application bundle with the helper inside, in a folder whose name a shell would misread.
class HelperBundle {
public:
    HelperBundle() {
        // Orphaned processes (the application the helper starts) come back to this process,
        // so a test can wait for them instead of sleeping.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The folder name holds a semicolon, a command substitution, backquotes, double quotes and
        // a percent sign. If the helper handed the path to a shell, the touch would create a file
        // named pwned, which StampsTheUptimeAndStartsTheApplicationHidden checks for.
        root_ = dir_.path() / "My Apps; $(touch pwned) `x` \"q\" 50%" / "quilvex.app";
        // Both MacOS folders must exist before copy_file, which does not create parent
        // directories.
        fs::create_directories(mainExe().parent_path());
        fs::create_directories(helperExe().parent_path());
        fs::copy_file(QUILVEX_LOGIN_HELPER, helperExe());
        fs::copy_file(QUILVEX_FAKE_APP, mainExe());
        // CFBundleExecutable "quilvex" matches the file name of mainExe(), so resolving the main
        // bundle's executable lands on the fake application.
        writeInfoPlist(root_ / "Contents" / "Info.plist", {{"CFBundleIdentifier", kAppId}, {"CFBundleExecutable", "quilvex"}});
        setHelperInfo(helperInfo());
    }

    fs::path root() const { return root_; }
    fs::path helperApp() const { return root_ / "Contents/Library/LoginItems/LoginItemHelper.app"; }
    fs::path helperExe() const { return helperApp() / "Contents/MacOS/LoginItemHelper"; }
    fs::path mainExe() const { return root_ / "Contents/MacOS/quilvex"; }
    fs::path dataHome() const { return dir_.path() / "data"; }
    // Where the stamp is expected once XDG_DATA_HOME points at dataHome(): data/quilvex/group/
    // followed by the group identifier.
    fs::path container() const { return dataHome() / "quilvex" / "group" / kGroupId; }
    fs::path timestampFile() const { return container() / kTimestampFileName; }
    fs::path appLog() const { return dir_.path() / "app.log"; }
    const TempDir& dir() const { return dir_; }

    void setHelperInfo(const std::map<std::string, std::string>& info) {
        writeInfoPlist(helperApp() / "Contents" / "Info.plist", info);
    }

    // Copies this process's environment but drops any inherited XDG_DATA_HOME and
    // QUILVEX_FAKE_APP_LOG before adding its own. That way the helper writes only under the
    // temporary folder and the fake application logs to appLog(), with no duplicate entry left to
    // decide which value wins.
    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("QUILVEX_FAKE_APP_LOG=")) env.push_back(v);
        }
        env.push_back("XDG_DATA_HOME=" + dataHome().string());
        env.push_back("QUILVEX_FAKE_APP_LOG=" + appLog().string());
        return env;
    }

    // Starts `exe` with `args`; standard input from `stdinFd` when given.
    pid_t spawn(const fs::path& exe, std::vector<std::string> args, int stdinFd = -1) const {
        std::vector<std::string> all = {exe.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv and envp point into the strings of all and env, so both vectors must stay unchanged
        // until posix_spawn has returned; they are locals that outlive the call.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto env = environment();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Without stdinFd the child inherits this process's standard input.
        if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, STDIN_FILENO);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // posix_spawn returns its error number instead of setting errno; any failure becomes -1, a
        // value no started process id can have.
        return rc == 0 ? pid : -1;
    }

    // Runs the helper to its end; its exit status.
    int runHelper() const {
        pid_t pid = spawn(helperExe(), {});
        if (pid < 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        // A helper killed by a signal also yields -1, so a crash never passes for one of its exit
        // codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for every process left to this one (the started application) and returns how
    // many there were.
    static int reapOrphans() {
        int n = 0;
        while (waitpid(-1, nullptr, 0) > 0) ++n;
        return n;
    }

private:
    TempDir dir_;
    fs::path root_;
};

// The same uptime clock the helper stamps with, so a correct stamp falls between readings taken
// before and after the run.
std::uint64_t monotonicNow() { return uptimeNanoseconds(); }

std::uint64_t readTimestamp(const fs::path& file) {
    auto bytes = readFile(file).value_or("");
    EXPECT_EQ(bytes.size(), 8u);
    std::uint64_t v = 0;
    // Little-endian decoding: byte i is shifted left by 8*i, so bytes 08 07 06 05 04 03 02 01 give
    // 0x0102030405060708. The i < 8 bound keeps a longer file from shifting past 64 bits; a
    // missing file gives 0 after the size expectation fails.
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= std::uint64_t(std::uint8_t(bytes[i])) << (8 * i);
    return v;
}

TEST(LoginHelper, StampsTheUptimeAndStartsTheApplicationHidden) {
    HelperBundle b;
    std::uint64_t before = monotonicNow();
    EXPECT_EQ(b.runHelper(), kOpened);
    std::uint64_t after = monotonicNow();
    // Exactly one orphan, the started application. Reaping it before reading the log also
    // guarantees the application has finished writing its line.
    EXPECT_EQ(HelperBundle::reapOrphans(), 1);

    std::uint64_t stamp = readTimestamp(b.timestampFile());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Started directly, without a shell: the odd folder name reached it intact, nothing ran.
    EXPECT_EQ(readLines(b.appLog()), std::vector<std::string>{"quilvex --hidden session-leader"});
    // A shell running the touch would create pwned either in its working directory or next to the
    // odd folder, so both places are checked.
    EXPECT_FALSE(fs::exists(b.root().parent_path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(LoginHelper, ASecondRunReplacesTheStampWithALaterOne) {
    HelperBundle b;
    ASSERT_EQ(b.runHelper(), kOpened);
    std::uint64_t first = readTimestamp(b.timestampFile());
    ASSERT_EQ(b.runHelper(), kOpened);
    std::uint64_t second = readTimestamp(b.timestampFile());
    // Strictly greater, because the uptime clock advances between two complete helper runs.
    EXPECT_GT(second, first);
    // Both runs started an application; the count does not matter here, only that they are reaped.
    HelperBundle::reapOrphans();
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(b.container())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{kTimestampFileName});  // no temporary file left
}

TEST(LoginHelper, MissingInfoKeysExitWithOneAndWriteNothing) {
    // A fresh bundle for each key, so the key erased in one pass is present again in the next.
    for (const char* missing : {kAppIdKey, kAppGroupIdKey}) {
        SCOPED_TRACE(missing);
        HelperBundle b;
        auto info = helperInfo();
        info.erase(missing);
        b.setHelperInfo(info);
        EXPECT_EQ(b.runHelper(), kMissingInfoKey);
        // No data folder at all: the Info keys are checked before the container is created.
        EXPECT_FALSE(fs::exists(b.dataHome()));
        EXPECT_FALSE(fs::exists(b.appLog()));
        EXPECT_EQ(HelperBundle::reapOrphans(), 0);
    }
}

TEST(LoginHelper, UnavailableContainerExitsWithTwo) {
    HelperBundle b;
    // A plain file where dataHome() should be a folder, so the container beneath it cannot be
    // created.
    ASSERT_TRUE(writeFileAtomically(b.dataHome(), "a file where the data folder should be"));
    EXPECT_EQ(b.runHelper(), kNoContainer);
    EXPECT_FALSE(fs::exists(b.appLog()));
}

TEST(LoginHelper, UnwritableStampExitsWithThree) {
    HelperBundle b;
    // The stamp's path becomes a directory with an entry in it; a non-empty directory can be
    // neither removed nor renamed over by a file, so the stamp cannot be written there.
    fs::create_directories(b.timestampFile() / "occupied");
    EXPECT_EQ(b.runHelper(), kTimestampNotWritten);
    // The helper gives up without removing what occupies the stamp's path.
    EXPECT_TRUE(fs::is_directory(b.timestampFile()));
    EXPECT_FALSE(fs::exists(b.appLog()));
    EXPECT_EQ(HelperBundle::reapOrphans(), 0);
}

// Four ways the main application can go unresolved. Each still leaves an 8-byte stamp, which shows
// the stamp is written before the application is looked up.
TEST(LoginHelper, UnknownApplicationExitsWithFourAfterTheStamp) {
    struct Case {
        const char* name;
        std::function<void(HelperBundle&)> spoil;
    };
    std::vector<Case> cases = {
        {"other bundle identifier",
         [](HelperBundle& b) {
             writeInfoPlist(b.root() / "Contents/Info.plist", {{"CFBundleIdentifier", "com.example.other"}});
         }},
        {"helper configured for another application",
         [](HelperBundle& b) {
             auto info = helperInfo();
             info[kAppIdKey] = "com.example.other";
             b.setHelperInfo(info);
         }},
        {"no executable", [](HelperBundle& b) { fs::remove(b.mainExe()); }},
        {"not executable",
         [](HelperBundle& b) { fs::permissions(b.mainExe(), fs::perms::owner_read | fs::perms::owner_write); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperBundle b;
        c.spoil(b);
        EXPECT_EQ(b.runHelper(), kNoApplication);
        EXPECT_EQ(fs::file_size(b.timestampFile()), 8u);
        EXPECT_FALSE(fs::exists(b.appLog()));
        EXPECT_EQ(HelperBundle::reapOrphans(), 0);
    }
}

TEST(LoginHelper, ARunningApplicationIsNotStartedTwice) {
    HelperBundle b;
    int hold[2];
    // O_CLOEXEC keeps the write end out of the running instance and of the helper. Closing hold[1]
    // here is then the instance's last writer gone, so its read loop sees end of input and it
    // exits.
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t running = b.spawn(b.mainExe(), {}, hold[0]);
    // The child holds its own copy of the read end as standard input; the test's copy is not
    // needed.
    close(hold[0]);
    ASSERT_GT(running, 0);
    // The instance is up once it has logged its start.
    for (int i = 0; i < 500 && readLines(b.appLog()).empty(); ++i) usleep(10000);
    ASSERT_EQ(readLines(b.appLog()).size(), 1u);
    EXPECT_TRUE(isRunning(b.mainExe()));

    // The helper still reports kOpened, although it starts nothing because the instance is already
    // running.
    EXPECT_EQ(b.runHelper(), kOpened);
    close(hold[1]);  // lets the instance end
    EXPECT_EQ(HelperBundle::reapOrphans(), 1);  // only the instance started here
    // A single line, written by the instance spawned here (same-session because posix_spawn does
    // not start a session); the helper added none.
    EXPECT_EQ(readLines(b.appLog()), std::vector<std::string>{"quilvex same-session"});
    EXPECT_FALSE(isRunning(b.mainExe()));
}

// signal() before wait() must not be lost: wait() then returns at once instead of blocking
// forever.
TEST(LoginHelper, CompletionBeforeTheWaitIsNotMissed) {
    CompletionLatch early;
    early.signal();
    early.wait();  // returns at once
    EXPECT_TRUE(early.signalled());

    CompletionLatch late;
    std::thread t([&] { late.signal(); });
    late.wait();
    t.join();
    EXPECT_TRUE(late.signalled());
}

TEST(LoginHelper, OpenReportsAFailedStartToItsCompletion) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomically(dir / "broken", "not a program"));
    // owner_all sets the execute bit, so the start gets past the permission check and fails on the
    // file's format, giving ENOEXEC rather than EACCES.
    fs::permissions(dir / "broken", fs::perms::owner_all);
    CompletionLatch latch;
    std::optional<Error> outcome;
    // The returned thread delivers the outcome through the callback, so the test waits on the
    // latch before joining.
    std::thread t = openApplicationHidden(dir / "broken", [&](std::optional<Error> e) {
        outcome = std::move(e);
        latch.signal();
    });
    latch.wait();
    t.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->code, ENOEXEC);
}

TEST(LoginHelper, TimestampIsLittleEndian) {
    EXPECT_EQ(encodeTimestamp(0x0102030405060708ull), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    // Zero still encodes to eight bytes, which is why the unstartable-application cases can expect
    // a file size of 8.
    EXPECT_EQ(encodeTimestamp(0), std::string(8, '\0'));
}

TEST(LoginHelper, MainApplicationIsFoundFromTheHelperBundle) {
    HelperBundle b;
    // The helper's own bundle path is given with a trailing slash. mainApplicationFor returns the
    // main executable only when the enclosing bundle's identifier matches the one asked for, and
    // nullopt otherwise.
    Bundle helper(b.helperApp().string() + "/", "en");
    EXPECT_EQ(mainApplicationFor(helper, kAppId), b.mainExe());
    EXPECT_EQ(mainApplicationFor(helper, "com.example.other"), std::nullopt);
}

}  // namespace
}  // namespace quilvex::loginhelper

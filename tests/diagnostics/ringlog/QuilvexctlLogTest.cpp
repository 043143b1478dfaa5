/*
 * Checks the quilvexctl log dump command end to end. A ring is filled through the RingLog
 * functions, and the library's own dump of it is the expected text. The program's output, to
 * standard output or to a named file, must match that text byte for byte. The quilvexctl helper
 * spawns the bundled binary with stdout and stderr files in the test folder that are truncated on
 * each call, so every run sees only its own output. The other cases pin the exit codes: 1 for an
 * input or output that cannot be used, and 2 with the usage line for wrong arguments.
 */
#include "diagnostics/ringlog/RingLog.h"

#include "fakes/TempDir.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace quilvex {
namespace {

using testing::TempDir;

// Result of one quilvexctl run: status is the plain exit code, or -1 when the program did not exit
// normally, and out and err hold what it wrote to the two streams.
struct CtlRun {
    int status = -1;
    std::string out, err;
};

// Runs quilvexctl with standard output and error captured in files.
CtlRun quilvexctl(const std::vector<std::string>& args, const TempDir& dir) {
    // The binary is taken from the app bundle that QUILVEX_APP_DIR names, so the test runs the
    // built program rather than a copy.
    std::string exe = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl";
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings held by all, so all must stay alive and unchanged until
    // posix_spawn has returned.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto outFile = dir / "stdout", errFile = dir / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 1 and 2 of the child are opened on these files with O_TRUNC, so output left by
    // an earlier call in the same folder is replaced, not appended to.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    CtlRun r;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) waitpid(pid, &r.status, 0);
    posix_spawn_file_actions_destroy(&fa);
    // waitpid stores a raw wait status; this turns it into the exit code itself, so tests compare
    // directly with 0, 1 or 2.
    r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    r.out = readFile(outFile).value_or("");
    r.err = readFile(errFile).value_or("");
    return r;
}

TEST(QuilvexctlLog, DumpsToStandardOutputOrAFile) {
    TempDir dir;
    auto ring = dir / "tunnel-log.bin";
    void* base = ring_log_open(ring.c_str());
    ASSERT_NE(base, nullptr);
    ring_log_write(base, "APP", "App version: 1.0 (1)");
    ring_log_write(base, "NE", "tunnel up");
    auto expectedFile = dir / "expected.txt";
    // The library's own dump of the same ring is the reference, so the test checks that quilvexctl
    // writes exactly that text without fixing the timestamp format here.
    ASSERT_EQ(ring_log_dump_text(expectedFile.c_str(), base), 0);
    ring_log_close(base);
    std::string expected = readFile(expectedFile).value();
    ASSERT_NE(expected.find("[NE] tunnel up\n"), std::string::npos);

    // Without an OUT argument the dump goes to standard output.
    CtlRun toStdout = quilvexctl({"log", "dump", ring.string()}, dir);
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, expected);

    auto out = dir / "out.txt";
    // With OUT the text goes to that file and standard output must stay empty.
    CtlRun toFile = quilvexctl({"log", "dump", ring.string(), out.string()}, dir);
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(readFile(out).value_or(""), expected);
}

TEST(QuilvexctlLog, RefusesWhatIsNotARingAndBadArguments) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomically(dir / "notes.txt", "hello"));
    // A file that is not a ring is refused with status 1, and its content must stay the same,
    // whereas ring_log_open reformats such files.
    CtlRun foreign = quilvexctl({"log", "dump", (dir / "notes.txt").string()}, dir);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.err.find("not a ring log file"), std::string::npos) << foreign.err;
    EXPECT_EQ(readFile(dir / "notes.txt").value(), "hello");  // neither resized nor wiped

    // A missing ring is an error and must not be created on the way.
    CtlRun missing = quilvexctl({"log", "dump", (dir / "missing.bin").string()}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));

    void* base = ring_log_open((dir / "r.bin").c_str());
    ASSERT_NE(base, nullptr);
    ring_log_close(base);
    // The ring is valid but the output's parent folder does not exist, so the error text carries
    // the system's message for ENOENT.
    CtlRun badOut = quilvexctl({"log", "dump", (dir / "r.bin").string(), (dir / "no" / "x.txt").string()}, dir);
    EXPECT_EQ(badOut.status, 1);
    EXPECT_NE(badOut.err.find("No such file"), std::string::npos) << badOut.err;

    // Each entry is a usage mistake: an unknown subcommand, a missing RINGFILE, and an unknown
    // option. Each must end with status 2 and print the usage line on standard error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"log", "show", "x"}, {"log", "dump"}, {"log", "dump", "--bogus", "a"}}) {
        CtlRun r = quilvexctl(args, dir);
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_NE(r.err.find("quilvexctl log dump RINGFILE [OUT]"), std::string::npos) << r.err;
    }
}

// A FIFO would wait for its other end for ever; a folder or a device is no log either.
TEST(QuilvexctlLog, OnlyRegularFilesAreReadOrWritten) {
    TempDir dir;
    const std::string ring = (dir / "r.bin").string();
    void* base = ring_log_open(ring.c_str());
    ASSERT_NE(base, nullptr);
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "folder");
    const std::string folder = (dir / "folder").string();

    // The writer behind the logger's dumps refuses at once.
    EXPECT_EQ(ring_log_dump_text(fifo.c_str(), base), -EINVAL);
    // A folder gets its own errno, EISDIR, while a FIFO is reported as EINVAL.
    EXPECT_EQ(ring_log_dump_text(folder.c_str(), base), -EISDIR);
    ring_log_close(base);

    // The same refusal holds on both sides: a FIFO, a device and a folder are rejected as RINGFILE
    // and as OUT, each with status 1 and the same message.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"log", "dump", fifo},
                                                 {"log", "dump", "/dev/null"},
                                                 {"log", "dump", folder},
                                                 {"log", "dump", ring, fifo},
                                                 {"log", "dump", ring, folder},
                                                 {"log", "dump", ring, "/dev/null"}}) {
        CtlRun r = quilvexctl(args, dir);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace quilvex

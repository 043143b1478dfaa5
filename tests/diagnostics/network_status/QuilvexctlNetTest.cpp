// `quilvexctl net` through the built program in the bundle.
#include "fakes/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Declared here because posix_spawn below hands the test's own environment to the child.
extern char** environ;

namespace quilvex {
namespace {

// exit is the child's exit code, or 128 plus the signal number if a signal ended it, and stays -1
// when the spawn itself failed; out and err hold what the child wrote to stdout and stderr.
struct Result {
    int exit = -1;
    std::string out, err;
};

// Reads the whole file into one string by streaming its buffer.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the bundled quilvexctl with args as argv[1] onward, sends its stdout and stderr into files
// in a temporary directory, waits for it to end, then reads both files back.
Result quilvexctl(const std::vector<std::string>& args) {
    testing::TempDir dir;
    std::string program = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl";
    std::vector<char*> argv{program.data()};
    // The arguments are copied because argv needs non-const char pointers, and these point into
    // the copies, which must outlive the spawn.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child before it runs, and are truncated so each run
    // starts with empty files.
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Result r;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    // Nothing was started, so the result keeps exit -1 and empty outputs, and there is no child to
    // wait for.
    if (rc != 0) return r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // For example, a child killed by signal 9 reports 137.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir / "out");
    r.err = slurp(dir / "err");
    return r;
}

TEST(QuilvexctlNetTest, BadArgumentsPrintUsageAndExitTwo) {
    // Rejected forms: a missing or unknown subcommand, extra words, no port, an empty host, ports
    // that are too large, signed, suffixed or overflowing, and a --timeout-ms that is missing,
    // zero, not a number, or above 600000.
    const std::vector<std::vector<std::string>> cases = {
        {"net"},
        {"net", "bogus"},
        {"net", "status", "extra"},
        {"net", "probe"},
        {"net", "probe", "127.0.0.1"},
        {"net", "probe", "", "80"},
        {"net", "probe", "127.0.0.1", "80", "extra"},
        {"net", "probe", "127.0.0.1", "65536"},
        {"net", "probe", "127.0.0.1", "-1"},
        {"net", "probe", "127.0.0.1", "+80"},
        {"net", "probe", "127.0.0.1", "80x"},
        {"net", "probe", "127.0.0.1", "99999999999999999999"},
        {"net", "probe", "127.0.0.1", "80", "--timeout-ms"},
        {"net", "probe", "127.0.0.1", "80", "--timeout-ms", "0"},
        {"net", "probe", "127.0.0.1", "80", "--timeout-ms", "abc"},
        {"net", "probe", "127.0.0.1", "80", "--timeout-ms", "600001"},
        {"net", "probe", "127.0.0.1", "80", "--bogus", "1"},
    };
    for (const auto& args : cases) {
        std::string joined;
        // The brackets keep empty arguments visible in the trace, so {"net","probe","","80"} shows
        // as [net][probe][][80].
        for (auto& a : args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        auto r = quilvexctl(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage: quilvexctl net"), std::string::npos) << r.err;
    }
}

TEST(QuilvexctlNetTest, StatusPrintsOneOfTheTwoWords) {
    auto r = quilvexctl({"net", "status"});
    EXPECT_EQ(r.exit, 0);
    // Either word is accepted because the state of the machine's network is not set up by this
    // test.
    EXPECT_TRUE(r.out == "satisfied\n" || r.out == "unsatisfied\n") << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(QuilvexctlNetTest, ProbeTellsOpenFromClosed) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one, which getsockname then reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));

    auto open = quilvexctl({"net", "probe", "127.0.0.1", port, "--timeout-ms", "5000"});
    EXPECT_EQ(open.exit, 0);
    EXPECT_EQ(open.out, "open\n");

    ::close(listener);  // now refused
    // No --timeout-ms is given here, and a refusal must still print closed and exit 1.
    auto closed = quilvexctl({"net", "probe", "127.0.0.1", port});
    EXPECT_EQ(closed.exit, 1);
    EXPECT_EQ(closed.out, "closed\n");
}

}  // namespace
}  // namespace quilvex

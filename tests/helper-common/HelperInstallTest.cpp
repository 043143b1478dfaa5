// What both root helpers' installs share: the install command's quoting and the systemctl call,
// the latter against a recording stand-in for systemctl in a temporary folder.
#include "HelperInstall.h"
#include "NoFollow.h"

#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quilvex::privileged {
namespace {
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HelperInstall, ShellQuotingKeepsEveryWordWhole) {
    struct Case {
        std::string word, quoted;
    };
    const Case cases[] = {
        {"/opt/Quilvex/quilvex.app", "'/opt/Quilvex/quilvex.app'"},
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"/a b/$(touch x) `id` \"q\" \\n;*", "'/a b/$(touch x) `id` \"q\" \\n;*'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shellQuoted(c.word), c.quoted);
        // The shell reads it back as the one word it was.
        EXPECT_EQ(testing::runShell("printf %s " + shellQuoted(c.word)).output, c.word);
    }
}

TEST(HelperInstall, CallerBytesArePrintedWithoutControlCharacters) {
    struct Case {
        std::string text, printed;
    };
    const Case cases[] = {
        {"10.8.0.2/32", "10.8.0.2/32"},
        {"a\nquilvex-network: tunnel released", "a\\x0aquilvex-network: tunnel released"},
        {"\x1b[2J\r\x7f", "\\x1b[2J\\x0d\\x7f"},
        {"back\\slash", "back\\x5cslash"},
        {"né", "né"},
        {std::string(70, 'x'), std::string(64, 'x') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.printed) << c.text;
}

// Root's alone all the way up, or below a sticky root-owned folder such as /tmp, where nobody
// else can rename or remove root's entries; the test builds both in a root-owned folder of its
// own, so it passes wherever the clone lives.
TEST(HelperInstall, RootOwnedPathAcceptsAStickyFolderAbove) {
    if (::geteuid() != 0) GTEST_SKIP() << "root-owned folders need root";
    const fs::path base = "/run/quilvex-root-owned-" + std::to_string(::getpid());
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        bool accepted;
    };
    const Case cases[] = {
        {"closed folder", 0755, 0, true},
        {"sticky folder open to all", 01777, 0, true},
        {"folder open to all, not sticky", 0777, 0, false},
        {"sticky folder of another user", 01777, 65534, false},
    };
    for (const auto& c : cases) {
        fs::path folder = base / "folder";
        fs::remove_all(folder);
        fs::create_directory(folder);
        std::ofstream(folder / "program") << "program";
        ::chmod((folder / "program").c_str(), 0755);
        ::chmod(folder.c_str(), c.folderMode);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
        EXPECT_EQ(rootOwnedPath(folder / "program"), c.accepted) << c.name;
    }
    // A program others may write is never root's alone, sticky folder or not.
    ::chmod((base / "folder/program").c_str(), 0777);
    EXPECT_FALSE(rootOwnedPath(base / "folder/program"));
    fs::remove_all(base);
}

class SocketUnitStart : public ::testing::Test {
protected:
    testing::TempDir dir;
    SystemdLocation at{dir / "systemd-running", dir / "systemctl"};

    // A systemctl that records its arguments and what it sees of the environment, and exits
    // with `status`.
    void systemctl(int status) {
        std::ofstream(at.systemctl) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "calls").string() << "'\n"
                                    << "echo \"env ${QUILVEX_FROM_CALLER:-none}\" >> '" << (dir / "calls").string() << "'\n"
                                    << "exit " << status << "\n";
        fs::permissions(at.systemctl, fs::perms(0755));
    }
};

TEST_F(SocketUnitStart, ReloadsAndRestartsTheSocketWithoutTheCallersEnvironment) {
    systemctl(0);
    fs::create_directory(at.running);
    ::setenv("QUILVEX_FROM_CALLER", "leaked", 1);
    EXPECT_EQ(startSocketUnit("com.example.helper.socket", at), "");
    ::unsetenv("QUILVEX_FROM_CALLER");
    EXPECT_EQ(readAll(dir / "calls"), "daemon-reload\nenv none\nrestart com.example.helper.socket\nenv none\n");
}

TEST_F(SocketUnitStart, AFailureIsReportedAndWithoutSystemdNothingRuns) {
    systemctl(1);
    EXPECT_EQ(startSocketUnit("a.socket", at), "");
    EXPECT_FALSE(fs::exists(dir / "calls"));
    fs::create_directory(at.running);
    EXPECT_EQ(startSocketUnit("a.socket", at), "systemctl could not start the socket unit");
    EXPECT_EQ(readAll(dir / "calls"), "daemon-reload\nenv none\n");
    at.systemctl = dir / "missing";
    EXPECT_EQ(startSocketUnit("a.socket", at), "systemctl could not start the socket unit");
}

}  // namespace
}  // namespace quilvex::privileged

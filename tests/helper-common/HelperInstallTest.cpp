// What both root helpers' installs share: the install command's quoting and the systemctl call,
// the latter against a recording stand-in for systemctl in a temporary folder.
#include "HelperInstall.h"

#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

#include <gtest/gtest.h>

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

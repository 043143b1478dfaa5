/*
 * Runs the built command-line tool from the application bundle through a shell and checks the
 * output and exit status of its device subcommand. The expected identifier is computed in this
 * process by a manager with no defaults store, so the tool must derive the same value on the same
 * machine.
 */
#include "tunnel-config/device/DevUUIDManager.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quilvex {
namespace {

struct Run {
    int status = -1;
    std::string out;
};

// The path is single-quoted for the shell and stderr is discarded, so only stdout is compared. The
// status stays -1 if the pipe cannot open or the process does not exit normally.
Run quilvexctl(const std::string& args) {
    std::string command = std::string("'") + QUILVEX_APP_DIR "/Contents/MacOS/quilvexctl' " + args + " 2>/dev/null";
    Run run;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return run;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) run.out.append(buf, n);
    int status = ::pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(QuilvexctlDevice, IdPrintsTheDeviceIdentifier) {
    auto run = quilvexctl("device id");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, DevUUIDManager(nullptr).devUUID() + "\n");
}

// A missing, unknown or extra word must exit with status 2 and print nothing to stdout.
TEST(QuilvexctlDevice, BadArgumentsAreAUsageError) {
    for (const char* args : {"device", "device nonsense", "device id extra"}) {
        auto run = quilvexctl(args);
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_EQ(run.out, "") << args;
    }
}

}  // namespace
}  // namespace quilvex

// "quilvexctl page message": the built tool, with its own folders and a deployment that keeps
// everything on loopback.
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace quilvex {
namespace {

// The exit status of the shell command and everything the tool wrote to standard output; the
// command throws standard error away.
struct CliRun {
    int status;
    std::string out;
};

class QuilvexctlPage : public ::testing::Test {
protected:
    // Written before each test, so every run of the tool in that test reads the same deployment
    // through --deployment.
    void SetUp() override {
        std::ofstream(dir.path() / "deployment.json")
            << R"({"serviceHost":"svc.test","dohURL":"https://127.0.0.1:9/dns-query","resolverProbeDomain":"probe.test"})";
    }
    CliRun quilvexctl(const std::string& args) {
        auto d = dir.path().string();
        // The XDG variables move the tool's data, cache, config and runtime folders into this
        // test's temporary directory. Runs therefore never touch the user's folders or another
        // test's state. The paths are single-quoted for the shell.
        std::string cmd = "XDG_DATA_HOME='" + d + "/data' XDG_CACHE_HOME='" + d + "/cache' XDG_CONFIG_HOME='" + d +
                          "/config' XDG_RUNTIME_DIR='" + d + "/run' " + QUILVEX_APP_DIR + "/Contents/MacOS/quilvexctl " +
                          args + " --deployment '" + d + "/deployment.json' --wait 600 2>/dev/null";
        auto run = testing::runShell(cmd);
        return CliRun{run.status, run.output};
    }
    testing::TempDir dir;
};

TEST_F(QuilvexctlPage, PrintsTheScriptsTheBridgeEvaluates) {
    auto state = quilvexctl("page message checkHasTunnel");
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(state.out, "setTunnelStatus(false);\n");

    auto version = quilvexctl("page message retrieveAppVersion");
    EXPECT_EQ(version.out.rfind("setAppVersion('", 0), 0u) << version.out;

    // Without connectivity the disconnect is refused; with it, the page's two scripts and,
    // half a second later, the third.
    auto disconnect = quilvexctl("page message discClicked");
    EXPECT_EQ(disconnect.status, 0);
    // Connectivity is not controlled here, so an empty output is accepted. Any output there is
    // must be the full three-script sequence in order.
    if (!disconnect.out.empty()) {
        EXPECT_EQ(disconnect.out, "locationDispTransion();\nop_click_disconn();\nupdate_country_disp();\n");
    }
}

TEST_F(QuilvexctlPage, RefusesBadArgumentsAndBadBodies) {
    // Status 2 is the usage error, given for a missing subcommand and for a missing message name.
    EXPECT_EQ(quilvexctl("page").status, 2);
    EXPECT_EQ(quilvexctl("page message").status, 2);
    auto bad = quilvexctl("page message addTunnelConf '{\"privateKey\":1}'");
    // A body that fails validation still exits 0 and prints no script.
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.out, "") << "a malformed body does nothing";
}

}  // namespace
}  // namespace quilvex

// quilvexctl update against nginx serving a release made here.
#include "DistributionServer.h"
#include "UpdateTestSupport.h"

#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace quilvex {
namespace {
namespace fs = std::filesystem;

// Exit status and captured standard output of one quilvexctl run, compared as exact text by the
// checks below.
struct Run {
    int status;
    std::string out;
};

// `env` is a prefix of shell variable assignments such as XDG_CACHE_HOME=... for this one command,
// and stderr goes to /dev/null so `out` holds only what the tool prints on stdout.
Run quilvexctl(const std::string& env, const std::string& args) {
    std::string cmd = env + " " + std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl " + args + " 2>/dev/null";
    auto run = testing::runShell(cmd);
    return Run{run.status, run.output};
}

TEST(QuilvexctlUpdate, CheckAndDownload) {
    testing::DistributionServer server;
    testing::TempDir temp, scratch;
    auto zip = testing::makeReleaseZip(scratch.path(), "9.1.0");
    server.put("quilvex-v9.1.0.zip", zip);
    // The index is two tokens, the zip's lowercase SHA-256 hex and its file name, whose "v9.1.0"
    // gives the offered version.
    server.put("latest.info", testing::sha256HexForTest(zip) + " quilvex-v9.1.0.zip\n");
    auto deployment = scratch / "deployment.json";
    // Each std::ofstream truncates, so every later rewrite replaces the whole deployment file
    // rather than appending to it.
    std::ofstream(deployment) << R"({"distributionURL": ")" << server.baseURL()
                              << R"(", "distributionAllowHttp": true, "allowUnsignedUpdates": true})";
    // Pointing the cache at `temp` makes the download land under temp/quilvex/update, which the
    // path checks below rely on.
    const std::string env = "XDG_CACHE_HOME=" + temp.path().string();

    auto check = quilvexctl(env, "update check --deployment " + deployment.string());
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find("latest: 9.1.0 (quilvex-v9.1.0.zip)\nupdate available: yes\n"), std::string::npos)
        << check.out;
    // rfind with position 0 succeeds only at the very start, so this asserts the key line comes
    // first, before "installed: ".
    EXPECT_EQ(check.out.rfind("release key: none (the deployment allows unsigned releases)\ninstalled: ", 0), 0u)
        << check.out;

    auto download = quilvexctl(env, "update download --deployment " + deployment.string());
    EXPECT_EQ(download.status, 0);
    // The first output line is the unpacked bundle; its grandparent is the update folder, with one
    // folder level between them.
    fs::path app = download.out.substr(0, download.out.find('\n'));
    EXPECT_EQ(app.filename(), "quilvex.app");
    EXPECT_EQ(app.parent_path().parent_path(), temp / "quilvex/update");
    EXPECT_TRUE(fs::exists(app / "Contents/MacOS/quilvex"));

    // A build without a release key says so, and installs nothing unsigned.
    std::ofstream(deployment) << R"({"distributionURL": ")" << server.baseURL()
                              << R"(", "distributionAllowHttp": true})";
    auto unsignedCheck = quilvexctl(env, "update check --deployment " + deployment.string());
    EXPECT_EQ(unsignedCheck.status, 1);
    EXPECT_EQ(unsignedCheck.out, "release key: none configured: unsigned releases are never installed\n");
    EXPECT_EQ(quilvexctl(env, "update download --deployment " + deployment.string()).status, 1);
    // Without the deployment's permission plain http is refused.
    std::ofstream(deployment) << R"({"distributionURL": ")" << server.baseURL()
                              << R"(", "allowUnsignedUpdates": true})";
    // Unsigned releases stay allowed here, so plain http is the only reason left for exit status
    // 1.
    EXPECT_EQ(quilvexctl(env, "update check --deployment " + deployment.string()).status, 1);
    // "update" with no subcommand exits 2, kept apart from the 1 used for refused checks.
    EXPECT_EQ(quilvexctl(env, "update").status, 2);
}

}  // namespace
}  // namespace quilvex

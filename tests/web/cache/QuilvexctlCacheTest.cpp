/*
 * Runs the built quilvexctl binary's cache subcommands through a shell and checks the exit status
 * and standard output. "cache key" prints the cache file name for a URL. Malformed command lines
 * exit with status 2.
 */
#include "web/cache/WvCache.h"

#include "fakes/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace quilvex {
namespace {

struct Run {
    int status;
    std::string out;
};

Run quilvexctl(const std::string& args) {
    std::string cmd = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl " + args + " 2>/dev/null";
    auto run = testing::runShell(cmd);
    return Run{run.status, run.output};
}

TEST(QuilvexctlCache, KeyPrintsTheCacheFileName) {
    auto run = quilvexctl("cache key 'qlvxs://h/a/b.css?v=1'");
    EXPECT_EQ(run.status, 0);
    // A different scheme and host give the same name, because the key keeps only the path and
    // query.
    EXPECT_EQ(run.out, "a5221f1ac02833efc6936ab6ebaf2253973e9891ceeb6aa43652a2da41aef5df\n");
    EXPECT_EQ(quilvexctl("cache key https://other.example/a/b.css?v=1").out, run.out);
}

TEST(QuilvexctlCache, BadArgumentsAreAUsageError) {
    EXPECT_EQ(quilvexctl("cache").status, 2);
    EXPECT_EQ(quilvexctl("cache key").status, 2);
    // An extra argument, like a missing one or an unknown verb, is a usage error.
    EXPECT_EQ(quilvexctl("cache key a b").status, 2);
    EXPECT_EQ(quilvexctl("cache frob https://h/x").status, 2);
}

}  // namespace
}  // namespace quilvex

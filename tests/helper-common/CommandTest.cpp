// The root command runner: what the tools it starts inherit from the helper, and what not.
#include "Command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quilvex::privileged {
namespace {

// The helper runs with umask 077; a tool writing a file every user must read (resolvconf's
// resolv.conf) would make it unreadable for them with that mask.
TEST(Command, ToolsGetTheSystemsUsualMaskAndNoCallerEnvironment) {
    const mode_t before = ::umask(077);
    ::setenv("QUILVEX_COMMAND_TEST_LEAK", "x", 1);
    auto result = runCommand("/bin/sh", {"-c", "umask >&2; echo \"[$QUILVEX_COMMAND_TEST_LEAK]\" >&2; exit 3"});
    ::unsetenv("QUILVEX_COMMAND_TEST_LEAK");
    ::umask(before);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.diagnostics.find("0022"), std::string::npos) << result.diagnostics;
    EXPECT_NE(result.diagnostics.find("[]"), std::string::npos) << result.diagnostics;
}

}  // namespace
}  // namespace quilvex::privileged

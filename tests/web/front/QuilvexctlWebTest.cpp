// "quilvexctl web": the built tool against a cookie file and a web cache in a temporary folder.
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"
#include "web/cache/WvCache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace quilvex {
namespace {

// Exit status and standard output of one tool run; standard error is thrown away.
struct ToolRun {
    int status;
    std::string out;
};

class QuilvexctlWeb : public ::testing::Test {
protected:
    // XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME point into the temporary folder, so the
    // tool reads and writes only there. `args` goes to the shell as it stands, so callers quote
    // values with spaces or '?'.
    ToolRun quilvexctl(const std::string& args) {
        std::string cmd = "XDG_DATA_HOME='" + dir.path().string() + "/data' XDG_CACHE_HOME='" + dir.path().string() +
                          "/cache' XDG_CONFIG_HOME='" + dir.path().string() + "/config' " + QUILVEX_APP_DIR +
                          "/Contents/MacOS/quilvexctl " + args + " 2>/dev/null";
        auto run = testing::runShell(cmd);
        return ToolRun{run.status, run.output};
    }
    // Ends in a space so that a subcommand can follow directly.
    std::string cookies() const { return "--cookies '" + (dir.path() / "jar.json").string() + "' "; }

    testing::TempDir dir;
};

// The tool exits with 1 when any field is refused ("bad" has no '='). list prints tab-separated
// name, domain, path, expiry and flags, and it adds values only with --values. header orders
// cookies by path length, drops the Secure cookie on http and prints an empty line when nothing
// matches.
TEST_F(QuilvexctlWeb, CookiesSetListAndHeader) {
    auto set = quilvexctl("web cookies " + cookies() +
                          "set https://www.svc.test/a/page 'sid=1; Path=/; Max-Age=3600; Secure; HttpOnly' "
                          "'deep=2; Path=/a; Expires=Fri, 01 Jan 2100 00:00:00 GMT; SameSite=Lax' 'bad'");
    EXPECT_EQ(set.status, 1) << "one of three was refused";
    EXPECT_EQ(set.out, "2 of 3 cookies stored\n");

    auto list = quilvexctl("web cookies " + cookies() + "list");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("sid\twww.svc.test\t/\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\tsecure httponly\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("deep\twww.svc.test\t/a\t2100-01-01T00:00:00Z\tsamesite=Lax\n"), std::string::npos) << list.out;
    // "\t1\n" would be sid's value at the end of its line.
    EXPECT_EQ(list.out.find("\t1\n"), std::string::npos) << "no values without --values";
    EXPECT_NE(quilvexctl("web cookies " + cookies() + "list --values").out.find("samesite=Lax\t2\n"), std::string::npos);

    EXPECT_EQ(quilvexctl("web cookies " + cookies() + "header https://www.svc.test/a/b").out, "deep=2; sid=1\n");
    EXPECT_EQ(quilvexctl("web cookies " + cookies() + "header http://www.svc.test/a/b").out, "deep=2\n");
    EXPECT_EQ(quilvexctl("web cookies " + cookies() + "header https://other.test/").out, "\n");
}

// The cache file is named from the whole URL, query included. The deployment's DNS-over-HTTPS URL
// is port 9 on loopback, so a lookup could not succeed; the 200 must come from the cache.
// Content-Type follows the .css name, and the length is the six bytes written.
TEST_F(QuilvexctlWeb, GetAnswersACachedFileWithoutTheNetwork) {
    auto cacheDir = dir.path() / "cache" / "quilvex" / "WebCache";
    std::filesystem::create_directories(cacheDir);
    std::ofstream(cacheDir / WvCache::cacheFileName("qlvxs://svc.test/site.css?v=1")) << "body{}";
    std::ofstream(dir.path() / "deployment.json") << R"({"serviceHost": "svc.test", "dohURL": "https://127.0.0.1:9/dns-query"})";
    auto run = quilvexctl("web get 'qlvxs://svc.test/site.css?v=1' --deployment '" + (dir.path() / "deployment.json").string() + "'");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "HTTP/1.1 200 (web cache)\r\nContent-Type: text/css\r\nContent-Length: 6\r\n\r\nbody{}");
}

// Exit status 2 marks a usage error: a missing or extra argument, an unknown subcommand, an
// unparsable URL, and a get with no --deployment.
TEST_F(QuilvexctlWeb, BadArgumentsAreUsageErrors) {
    for (const char* args : {"web", "web frob", "web get", "web get a b", "web cookies", "web cookies set https://h/",
                             "web cookies header", "web cookies header 'not a url'", "web get https://svc.test/"})
        EXPECT_EQ(quilvexctl(args).status, 2) << args;
}

}  // namespace
}  // namespace quilvex

// The privileged helper program, run as root against a temporary install prefix, with the
// installed bundle and the caller belonging to the unprivileged user "nobody".
#include "HelperUnits.h"
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quilvex {
namespace {
namespace fs = std::filesystem;

const fs::path kHelper = fs::path(QUILVEX_APP_DIR) / "Contents/MacOS/com.dravenholt.quilvex.updater";
const fs::path kCaller = fs::path(QUILVEX_BINARY_DIR) / "tests/update/updater_test_caller";

void writeText(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void chownTree(const fs::path& root, uid_t uid, gid_t gid) {
    ::lchown(root.c_str(), uid, gid);
    for (auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, gid);
}

struct HelperFixture : ::testing::Test {
    testing::TempDir dir;
    uid_t uid = 0;
    gid_t gid = 0;
    fs::path prefix, installed, userTmp, extract, fresh, marks, socket;
    pid_t helper = -1;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
        passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ::chmod(dir.path().c_str(), 0755);
        prefix = dir / "prefix";
        installed = prefix / "quilvex.app";
        fs::create_directories(installed / "Contents/MacOS");
        fs::copy_file(kCaller, installed / "Contents/MacOS/quilvex");
        writeText(installed / "Contents/VERSION", "old");
        chownTree(installed, uid, gid);
        userTmp = dir / "usertmp";
        extract = userTmp / "quilvex-extract-0A1B2C3D";
        fresh = extract / "quilvex.app";
        marks = dir / "marks";
        fs::create_directories(marks);
        ::chmod(marks.c_str(), 0777);
        // The new version tells who started it, and with which display.
        writeText(fresh / "Contents/MacOS/quilvex",
                  "#!/bin/sh\n{ id -u; id -g; echo \"$DISPLAY\"; } > " + (marks / "started").string() + ".tmp && mv " +
                      (marks / "started").string() + ".tmp " + (marks / "started").string() + "\n",
                  0755);
        writeText(fresh / "Contents/VERSION", "new");
        for (char c = 'a'; c <= 'f'; ++c) writeText(fresh / "Contents/Resources" / std::string(1, c), std::string(1000, c));
        chownTree(userTmp, uid, gid);
        ::chmod(extract.c_str(), 0700);
        socket = dir / "helper.sock";
        helper = ::fork();
        if (helper == 0) {
            ::execl(kHelper.c_str(), kHelper.c_str(), "--socket", socket.c_str(), "--bundle", installed.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(socket));
    }

    void TearDown() override {
        if (helper > 0) {
            ::kill(helper, SIGTERM);
            int status = 0;
            ::waitpid(helper, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SIGTERM ends the helper with status 0";
        }
    }

    // Runs `program` as `asUid` with the arguments and returns what it printed.
    std::string run(const fs::path& program, std::vector<std::string> args, uid_t asUid, gid_t asGid) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(asGid) != 0 || ::setuid(asUid) != 0) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string tmp = "TMPDIR=" + userTmp.string();
            char* envp[] = {tmp.data(), const_cast<char*>("DISPLAY=:42"), const_cast<char*>("SECRET_TOKEN=x"), nullptr};
            ::execve(program.c_str(), argv.data(), envp);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string update(const std::string& current, const std::string& next) {
        return run(installed / "Contents/MacOS/quilvex", {socket.string(), current, next}, uid, gid);
    }
    void expectOldBundleOnly() {
        EXPECT_EQ(readText(installed / "Contents/VERSION"), "old");
        for (const auto& e : fs::directory_iterator(prefix))
            EXPECT_EQ(e.path(), installed) << "left behind: " << e.path();
        EXPECT_FALSE(fs::exists(marks / "started"));
    }
};

// The same program outside the bundle, where the user "nobody" can run it.
fs::path outsideCaller(const fs::path& dir) {
    fs::path p = dir / "other-program";
    if (!fs::exists(p)) fs::copy_file(kCaller, p);
    return p;
}

// The package's units come from the program itself, for the bundle where the package puts it.
TEST(HelperUnitsForPackage, ProgramPrintsTheUnitsOfTheRootOwnedBundle) {
    const fs::path bundle = "/usr/lib/quilvex/quilvex.app";
    const auto paths = updater::packagedHelperPaths(bundle);
    for (const char* kind : {"socket", "service"}) {
        auto printed = testing::runShell(kHelper.string() + " --print-unit " + kind + " --bundle " + bundle.string());
        EXPECT_EQ(printed.status, 0) << kind;
        EXPECT_EQ(printed.output, std::string(kind) == "socket" ? updater::socketUnitText(paths)
                                                                : updater::serviceUnitText(paths, bundle));
    }
    EXPECT_NE(testing::runShell(kHelper.string() + " --print-unit timer --bundle /x.app 2>/dev/null").status, 0);
    EXPECT_NE(testing::runShell(kHelper.string() + " --print-unit socket 2>/dev/null").status, 0) << "no bundle";
}

TEST_F(HelperFixture, PingAnswersPong) {
    EXPECT_EQ(run(outsideCaller(dir.path()), {socket.string(), "ping"}, uid, gid), "1|pong");
}

TEST_F(HelperFixture, ForeignCallersAreRefused) {
    // Another program of the same user, and the installed program run by another user.
    EXPECT_EQ(run(outsideCaller(dir.path()), {socket.string(), installed.string(), fresh.string()}, uid, gid),
              "0|caller is not the installed application");
    EXPECT_EQ(run(installed / "Contents/MacOS/quilvex", {socket.string(), installed.string(), fresh.string()}, 0, 0),
              "0|caller is not the installed application");
    expectOldBundleOnly();
}

TEST_F(HelperFixture, BadRequestsAreRefusedBeforeAnythingIsTouched) {
    fs::path outside = userTmp / "elsewhere/quilvex.app";
    fs::create_directories(outside / "Contents/MacOS");
    fs::copy(fresh, outside, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    chownTree(userTmp, uid, gid);
    struct Case {
        std::string current, next, reply;
    };
    const Case cases[] = {
        {installed.string(), fresh.parent_path() / "quilvex.APP", "0|paths are not .app"},
        {prefix / "quilvex", fresh.string(), "0|paths are not .app"},
        {installed.string(), extract / "missing.app", "0|new app path missing"},
        {(dir / "other.app").string(), fresh.string(), "0|caller is not the installed application"},
        {installed.string(), outside.string(), "0|new app is not where the caller unpacked it"},
    };
    fs::create_directories(dir / "other.app");
    for (const auto& c : cases) EXPECT_EQ(update(c.current, c.next), c.reply) << c.current << " " << c.next;
    // An extraction folder that others could write to is not the updater's.
    ::chmod(extract.c_str(), 0777);
    EXPECT_EQ(update(installed.string(), fresh.string()), "0|new app is not where the caller unpacked it");
    expectOldBundleOnly();
}

TEST_F(HelperFixture, SuccessfulUpdateReplacesTheBundleAndStartsItAsTheCaller) {
    EXPECT_EQ(update(installed.string(), fresh.string()), "1|");
    // The caller was running: the rest happens after the answer.
    for (int i = 0; i < 1500 && !fs::exists(marks / "started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marks / "started"));
    EXPECT_EQ(readText(marks / "started"), std::to_string(uid) + "\n" + std::to_string(gid) + "\n:42\n");
    EXPECT_EQ(readText(installed / "Contents/VERSION"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    for (const auto& e : fs::directory_iterator(prefix)) EXPECT_EQ(e.path(), installed) << "left behind: " << e.path();
}

TEST_F(HelperFixture, FailureHalfWayLeavesTheOldBundle) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"named pipe", [](const fs::path& r) { ::mkfifo((r / "zz-pipe").c_str(), 0644); }},
        {"symbolic link", [](const fs::path& r) { fs::create_symlink("/etc/shadow", r / "zz-link"); }},
        {"another user's file", [](const fs::path& r) { writeText(r / "zz-root", "x"); }},
        {"no program", [](const fs::path& r) { fs::remove(r.parent_path() / "MacOS/quilvex"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path resources = fresh / "Contents/Resources";
        fs::remove_all(fresh);
        writeText(fresh / "Contents/MacOS/quilvex", "#!/bin/sh\ntouch " + (marks / "started").string() + "\n", 0755);
        for (char ch = 'a'; ch <= 'f'; ++ch) writeText(resources / std::string(1, ch), "data");
        chownTree(extract, uid, gid);
        c.spoil(resources);
        auto reply = update(installed.string(), fresh.string());
        EXPECT_EQ(reply.rfind("0|new app rejected: ", 0), 0u) << reply;
        expectOldBundleOnly();
    }
}

}  // namespace
}  // namespace quilvex

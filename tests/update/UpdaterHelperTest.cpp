// The privileged helper as root, with the installed bundle and the caller belonging to the
// unprivileged user "nobody" and a second, account-less uid standing for another local user.
// The built helper program serves most cases; the race between the checks and the first file
// step is driven in-process through the tool's hook, with the real caller program.
#include "UpdaterTool.h"

#include "HelperUnits.h"
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"
#include "fakes/UnitExposure.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace quilvex {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = fs::path(QUILVEX_APP_DIR) / "Contents/MacOS/com.dravenholt.quilvex.updater";
const fs::path kCaller = fs::path(QUILVEX_BINARY_DIR) / "tests/update/updater_test_caller";
// Another local user: a uid with no account, so nothing needs cleaning up.
constexpr uid_t kOtherUid = 64123;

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

int listenOn(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 16) != 0)
        ADD_FAILURE() << "cannot listen on " << path;
    return fd;
}

struct HelperFixture : ::testing::Test {
    testing::TempDir dir;
    uid_t uid = 0;
    gid_t gid = 0;
    // The caller's own install folder (~/Apps), and a root-owned one (/opt-like).
    fs::path home, apps, installed, rootPrefix, cache, extract, fresh, marks, socket;
    pid_t helper = -1;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
        passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ::chmod(dir.path().c_str(), 0755);
        home = dir / "home";
        apps = home / "Apps";
        installed = apps / "quilvex.app";
        makeInstalled(installed);
        cache = home / ".cache/quilvex/update";
        extract = cache / "quilvex-extract-0A1B2C3D";
        fresh = extract / "quilvex.app";
        marks = dir / "marks";
        fs::create_directories(marks);
        ::chmod(marks.c_str(), 0777);
        // The new version tells who started it, with which groups and which display.
        writeText(fresh / "Contents/MacOS/quilvex",
                  "#!/bin/sh\n{ id -u; id -g; id -G; echo \"$DISPLAY\"; } > " + (marks / "started").string() +
                      ".tmp && mv " + (marks / "started").string() + ".tmp " + (marks / "started").string() + "\n",
                  0755);
        writeText(fresh / "Contents/VERSION", "new");
        for (char c = 'a'; c <= 'f'; ++c) writeText(fresh / "Contents/Resources" / std::string(1, c), std::string(1000, c));
        chownTree(home, uid, gid);
        for (const auto& d : {cache, extract}) ::chmod(d.c_str(), 0700);
        socket = dir / "helper.sock";
    }

    void makeInstalled(const fs::path& bundle) {
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(kCaller, bundle / "Contents/MacOS/quilvex");
        writeText(bundle / "Contents/VERSION", "old");
        chownTree(bundle, uid, gid);
    }

    void startHelper(const fs::path& bundle) {
        helper = ::fork();
        if (helper == 0) {
            ::execl(kHelper.c_str(), kHelper.c_str(), "--socket", socket.c_str(), "--bundle", bundle.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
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

    // Starts `program` as `asUid` (with `groups` besides its gid); its output comes on the
    // returned descriptor.
    pid_t spawn(const fs::path& program, std::vector<std::string> args, uid_t asUid, gid_t asGid, int& out,
                std::vector<gid_t> groups = {}) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(p[1], 1);
            ::close(p[0]);
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(asGid) != 0 || ::setuid(asUid) != 0)
                ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            char* envp[] = {const_cast<char*>("DISPLAY=:42"), const_cast<char*>("SECRET_TOKEN=x"), nullptr};
            ::execve(program.c_str(), argv.data(), envp);
            ::_exit(127);
        }
        ::close(p[1]);
        out = p[0];
        return pid;
    }
    static std::string collect(pid_t pid, int out) {
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string run(const fs::path& program, std::vector<std::string> args, uid_t asUid, gid_t asGid,
                    std::vector<gid_t> groups = {}) {
        int out = -1;
        pid_t pid = spawn(program, std::move(args), asUid, asGid, out, std::move(groups));
        return collect(pid, out);
    }
    std::string update(const std::string& current, const std::string& next) {
        return run(installed / "Contents/MacOS/quilvex", {socket.string(), current, next}, uid, gid);
    }
    void expectOldBundleOnly(const fs::path& bundle) {
        EXPECT_EQ(readText(bundle / "Contents/VERSION"), "old");
        for (const auto& e : fs::directory_iterator(bundle.parent_path()))
            EXPECT_EQ(e.path(), bundle) << "left behind: " << e.path();
        EXPECT_FALSE(fs::exists(marks / "started"));
    }
    void waitStarted() {
        for (int i = 0; i < 1500 && !fs::exists(marks / "started"); ++i) std::this_thread::sleep_for(10ms);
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

// systemd rates the confined unit 3.0 or lower ("OK"), both as the package and as --register
// install it.
TEST(HelperUnitsForPackage, TheServiceIsConfined) {
    if (testing::runShell("command -v systemd-analyze >/dev/null").status != 0) GTEST_SKIP() << "needs systemd-analyze";
    for (const auto& paths : {updater::packagedHelperPaths("/usr/lib/quilvex/quilvex.app"), updater::HelperInstallPaths{}}) {
        auto exposure = testing::unitExposure(paths.label + ".service", updater::serviceUnitText(paths, "/opt/quilvex.app"));
        ASSERT_TRUE(exposure);
        std::cout << "[ measured ] " << paths.serviceUnit() << ": exposure " << *exposure << "\n";
        EXPECT_LE(*exposure, 3.0);
    }
}

TEST_F(HelperFixture, PingAnswersPong) {
    startHelper(installed);
    EXPECT_EQ(run(outsideCaller(dir.path()), {socket.string(), "ping"}, uid, gid), "1|pong");
}

TEST_F(HelperFixture, RefusedRequestsTouchNothing) {
    startHelper(installed);
    fs::path outside = home / "elsewhere/quilvex.app";
    fs::create_directories(outside.parent_path());
    fs::copy(fresh, outside, fs::copy_options::recursive);
    // A program literally named "quilvex (deleted)" inside the bundle is not the program.
    fs::path deletedLookalike = installed / "Contents/MacOS/quilvex (deleted)";
    fs::copy_file(kCaller, deletedLookalike);
    fs::create_directories(home / "other.app");
    chownTree(home, uid, gid);
    const fs::path program = installed / "Contents/MacOS/quilvex";
    struct Case {
        std::string name;
        fs::path caller;
        uid_t asUid;
        std::string current, next, reply;
        std::function<void()> before = nullptr, after = nullptr;
    };
    const std::string notInstalled = "0|caller is not the installed application";
    const std::string elsewhere = "0|new app is not where the caller unpacked it";
    const Case cases[] = {
        // Callers: refused before any path of theirs is looked at.
        {"another program of the owner", outsideCaller(dir.path()), uid, installed, fresh, notInstalled},
        {"a look-alike named \"(deleted)\"", deletedLookalike, uid, installed, fresh, notInstalled},
        {"the program run by another user", program, kOtherUid, installed, fresh, "none"},
        {"the program run by root", program, 0, installed, fresh, "none"},
        // Paths.
        {"capital extension", program, uid, installed, fresh.parent_path() / "quilvex.APP", "0|paths are not .app"},
        {"no extension", program, uid, apps / "quilvex", fresh, "0|paths are not .app"},
        {"line break", program, uid, installed, extract / "a\nb.app", "0|paths hold control characters"},
        {"another bundle", program, uid, home / "other.app", fresh, notInstalled},
        {"missing new bundle", program, uid, installed, extract / "missing.app", "0|new app path missing"},
        {"outside an extraction folder", program, uid, installed, outside, elsewhere},
        {"extraction folder open to others", program, uid, installed, fresh, elsewhere,
         [&] { ::chmod(extract.c_str(), 0777); }, [&] { ::chmod(extract.c_str(), 0700); }},
        {"update folder not private", program, uid, installed, fresh, elsewhere,
         [&] { ::chmod(cache.c_str(), 0755); }, [&] { ::chmod(cache.c_str(), 0700); }},
        {"a link on the way", program, uid, installed, home / ".cache/link/quilvex-extract-0A1B2C3D/quilvex.app",
         elsewhere,
         [&] {
             fs::create_directory_symlink(cache, home / ".cache/link");
             ::lchown((home / ".cache/link").c_str(), uid, gid);
         },
         [&] { fs::remove(home / ".cache/link"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        EXPECT_EQ(run(c.caller, {socket.string(), c.current, c.next}, c.asUid, c.asUid == 0 ? 0 : gid), c.reply);
        if (c.after) c.after();
    }
    fs::remove(deletedLookalike);
    expectOldBundleOnly(installed);
}

TEST_F(HelperFixture, AnIdleFloodOfOtherUsersCannotStallTheOwner) {
    startHelper(installed);
    // Another user opens many connections and never writes; each is closed unread at once.
    std::vector<int> flood;
    for (int i = 0; i < 24; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(gid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(126);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
            char c;
            // Closed by the helper without a byte: read sees the end.
            ::_exit(::read(fd, &c, 1) == 0 ? 0 : 2);
        }
        flood.push_back(pid);
    }
    EXPECT_EQ(run(outsideCaller(dir.path()), {socket.string(), "ping"}, uid, gid), "1|pong");
    for (pid_t pid : flood) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a flood connection was served";
    }
}

TEST_F(HelperFixture, FailureHalfWayLeavesTheOldBundle) {
    startHelper(installed);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"named pipe", [](const fs::path& r) { ::mkfifo((r / "zz-pipe").c_str(), 0644); }},
        {"symbolic link", [](const fs::path& r) { fs::create_symlink("/etc/shadow", r / "zz-link"); }},
        {"another user's file", [](const fs::path& r) { writeText(r / "zz-root", "x"); ::chown((r / "zz-root").c_str(), 0, 0); }},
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
        expectOldBundleOnly(installed);
    }
}

TEST_F(HelperFixture, UpdateReplacesTheBundleAndStartsItAsTheCallerWithItsGroups) {
    // In the caller's own folder the file work runs with the caller's rights; in a root-owned
    // one as root, relative to the folder held open.
    rootPrefix = dir / "opt";
    fs::create_directories(rootPrefix);
    ::chmod(rootPrefix.c_str(), 0755);
    makeInstalled(rootPrefix / "quilvex.app");
    // The new bundle is copied, never moved: the same one serves both runs.
    for (const fs::path& bundle : {installed, rootPrefix / "quilvex.app"}) {
        SCOPED_TRACE(bundle.string());
        fs::remove(marks / "started");
        startHelper(bundle);
        EXPECT_EQ(run(bundle / "Contents/MacOS/quilvex", {socket.string(), bundle.string(), fresh.string()}, uid, gid,
                      {100}),
                  "1|");
        waitStarted();
        ASSERT_TRUE(fs::exists(marks / "started"));
        const std::string groups = std::to_string(gid) + " 100";
        EXPECT_EQ(readText(marks / "started"),
                  std::to_string(uid) + "\n" + std::to_string(gid) + "\n" + groups + "\n:42\n");
        EXPECT_EQ(readText(bundle / "Contents/VERSION"), "new");
        struct stat st {};
        ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        for (const auto& e : fs::directory_iterator(bundle.parent_path()))
            EXPECT_EQ(e.path(), bundle) << "left behind: " << e.path();
        TearDown();
        helper = -1;
        fs::remove(socket);
    }
}

TEST_F(HelperFixture, AnUpdateCutShortIsUndoneAtStart) {
    // A swap cut between its renames: the old bundle aside, none in place, a staged copy.
    fs::rename(installed, apps / ".quilvex.app.old-77-0");
    fs::create_directories(apps / ".quilvex.app.new-77-1/Contents");
    chownTree(apps, uid, gid);
    startHelper(installed);
    EXPECT_EQ(run(outsideCaller(dir.path()), {socket.string(), "ping"}, uid, gid), "1|pong");
    expectOldBundleOnly(installed);
}

// The race the checks must not lose: between the last check and the first file step the
// caller swaps its install folder for a link to a folder of root's. The helper works on the
// folder it checked, through the descriptor it holds, so root's folder stays untouched.
TEST_F(HelperFixture, SwappingAFolderForALinkAfterTheChecksLeadsNowhere) {
    fs::path victim = dir / "root-owned";
    fs::create_directories(victim / "quilvex.app");
    writeText(victim / "quilvex.app/VERSION", "root's");
    ::chmod(victim.c_str(), 0755);
    int busyReplies = 0;
    updater::ToolSettings settings;
    settings.servedBundle = installed;
    settings.quitWait = 2s;
    settings.quitPoll = 10ms;
    int listener = listenOn(socket);
    updater::UpdaterTool* toolPtr = nullptr;
    settings.afterChecks = [&] {
        // A second request meanwhile is "busy".
        int out = -1;
        pid_t pid = spawn(installed / "Contents/MacOS/quilvex", {socket.string(), installed.string(), fresh.string()},
                          uid, gid, out);
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        auto peer = privileged::peerOf(fd);
        ASSERT_TRUE(peer);
        toolPtr->serve(fd, *peer, 5s);
        ::close(fd);
        if (collect(pid, out) == "0|busy") ++busyReplies;
        // The caller's move, as root does it here: ~/Apps becomes a link to root's folder.
        fs::rename(apps, home / "Apps.real");
        fs::create_directory_symlink(victim, apps);
    };
    updater::UpdaterTool tool(settings);
    toolPtr = &tool;
    int out = -1;
    pid_t pid = spawn(installed / "Contents/MacOS/quilvex", {socket.string(), installed.string(), fresh.string()}, uid,
                      gid, out);
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    auto peer = privileged::peerOf(fd);
    ASSERT_TRUE(peer);
    tool.serve(fd, *peer, 5s);
    ::close(fd);
    EXPECT_EQ(collect(pid, out), "1|");
    EXPECT_EQ(busyReplies, 1);
    for (int i = 0; i < 500 && tool.updating(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(tool.updating());
    ::close(listener);
    // Root's folder is as it was; the update happened in the folder that was checked.
    EXPECT_EQ(readText(victim / "quilvex.app/VERSION"), "root's");
    std::vector<fs::path> victimEntries;
    for (const auto& e : fs::directory_iterator(victim)) victimEntries.push_back(e.path());
    EXPECT_EQ(victimEntries, std::vector<fs::path>{victim / "quilvex.app"});
    EXPECT_EQ(readText(home / "Apps.real/quilvex.app/Contents/VERSION"), "new");
}

}  // namespace
}  // namespace quilvex

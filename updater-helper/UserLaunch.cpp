#include "UserLaunch.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quilvex::updater {

std::map<std::string, std::string> sessionEnvironment(const std::map<std::string, std::string>& caller) {
    static const char* const kept[] = {
        "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
        "XDG_SESSION_TYPE", "XDG_SESSION_ID", "XDG_SESSION_CLASS", "XDG_CURRENT_DESKTOP", "XDG_DATA_HOME",
        "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "HOME", "USER",
        "LOGNAME", "SHELL", "PATH", "LANG", "LANGUAGE", "TMPDIR", "QUILVEX_DEPLOYMENT"};
    std::map<std::string, std::string> env;
    for (const char* k : kept)
        if (auto it = caller.find(k); it != caller.end()) env.insert(*it);
    for (const auto& [k, v] : caller)
        if (k.rfind("LC_", 0) == 0) env.emplace(k, v);
    env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    return env;
}

namespace {

// In the forked child: drop to the user for good, then run the program.
[[noreturn]] void becomeUserAndExec(const std::string& program, uid_t uid, gid_t gid,
                                    const std::vector<std::string>& envStrings) {
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (devnull > 2) ::close(devnull);
    }
    ::close_range(3, ~0U, 0);
    passwd pw{}, *found = nullptr;
    char buf[4096];
    std::vector<gid_t> groups{gid};
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) {
        int n = 64;
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) groups.assign(1, gid);
        else groups.resize(static_cast<std::size_t>(n));
        if (::chdir(pw.pw_dir) != 0 && ::chdir("/") != 0) ::_exit(126);
    } else if (::chdir("/") != 0) {
        ::_exit(126);
    }
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
    // Root rights must be gone for good.
    if (uid != 0 && (::setuid(0) == 0 || ::geteuid() != uid)) ::_exit(126);
    std::vector<char*> envp;
    for (const auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
}

}  // namespace

bool launchAsUser(const std::string& program, uid_t uid, gid_t gid, const std::map<std::string, std::string>& environment) {
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
    // Two forks: the program is re-parented away from the helper, which never waits for it.
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) becomeUserAndExec(program, uid, gid, envStrings);
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quilvex::updater

/*
 * Starts a program as a given user inside that user's session. The caller's environment is read
 * from /proc and narrowed by sessionEnvironment. launchInSession then checks for the user's
 * service manager and either hands the program to systemd-run --user or starts it directly through
 * a double fork. Both paths exec only in a forked child, and only after execAsUser has dropped to
 * the user.
 */
#include "UserLaunch.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

namespace quilvex::updater {

std::map<std::string, std::string> environmentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::map<std::string, std::string> env;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        auto eq = entry.find('=');
        if (eq != std::string::npos && eq > 0) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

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
    // emplace leaves an existing entry alone, so this fixed PATH is only the fallback when the
    // caller had none.
    env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    return env;
}

namespace {

// The user's service manager, when it runs: its private socket in the user's runtime folder
// (/run/user/<uid>, owned by the user).
bool userManagerRuns(uid_t uid, const std::map<std::string, std::string>& env) {
    auto it = env.find("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR the usual per-user runtime folder is assumed.
    std::string runtime = it != env.end() ? it->second : "/run/user/" + std::to_string(uid);
    struct stat st {};
    // lstat does not follow a link, and the socket must belong to the user, so someone else's file
    // there does not count.
    return ::lstat((runtime + "/systemd/private").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

std::vector<std::string> commandFor(const std::string& program, bool viaManager,
                                    const std::map<std::string, std::string>& env) {
    if (!viaManager) return {program};
    // The user's manager starts the program with its own environment plus these.
    std::vector<std::string> argv{"/usr/bin/systemd-run", "--user", "--collect", "--quiet"};
    for (const auto& [k, v] : env)
        if (k != "PATH") argv.push_back("--setenv=" + k + "=" + v);
    argv.push_back("--");
    argv.push_back(program);
    return argv;
}

// In the forked child: drop to the user for good, then run the command.
[[noreturn]] void execAsUser(const std::vector<std::string>& argvStrings, const privileged::Credentials& who,
                             const std::vector<std::string>& envStrings) {
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        // If descriptors 0 to 2 were closed, open may return one of them, and closing it here
        // would undo the dup2.
        if (devnull > 2) ::close(devnull);
    }
    ::close_range(3, ~0U, 0);
    // Exit code 126 marks a failed drop or chdir and 127 a failed exec; in the manager path the
    // waiting parent reports either one as false.
    if (!privileged::dropTo(who)) ::_exit(126);
    passwd pw{}, *found = nullptr;
    char buf[4096];
    if (::getpwuid_r(who.uid, &pw, buf, sizeof buf, &found) != 0 || !found || ::chdir(pw.pw_dir) != 0)
        if (::chdir("/") != 0) ::_exit(126);
    std::vector<char*> envp, argv;
    for (const auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    for (const auto& s : argvStrings) argv.push_back(const_cast<char*>(s.c_str()));
    // execve does no PATH search, so argv[0] (the program or /usr/bin/systemd-run) is used as the
    // path itself.
    argv.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

}  // namespace

bool launchInSession(const std::string& program, const privileged::Credentials& who,
                     const std::map<std::string, std::string>& environment) {
    bool viaManager = userManagerRuns(who.uid, environment);
    auto argv = commandFor(program, viaManager, environment);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : environment) envStrings.push_back(k + "=" + v);
    if (viaManager) {
        // systemd-run returns once the unit is started; the program is the manager's child.
        pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) execAsUser(argv, who, envStrings);
        int status = 0;
        // The wait is retried when a signal interrupts it, and the launch counts only when
        // systemd-run exits with 0.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Two forks: the program is re-parented away from the helper, which never waits for it.
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The middle child exits at once, so the grandchild is re-parented away from the helper.
        // The status read below only tells whether this second fork succeeded, not whether the
        // program started.
        pid_t grandchild = ::fork();
        if (grandchild == 0) execAsUser(argv, who, envStrings);
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quilvex::updater

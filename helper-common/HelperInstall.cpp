#include "HelperInstall.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quilvex::privileged {

std::string shellQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

namespace {

// True when `program` ran with `args` and exited with status 0.
bool run(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("systemctl")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Root's own tool: nothing of the environment of the user who asked for the install.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LANG=C";
    char* envp[] = {path, lang, nullptr};
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execve(program.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string startSocketUnit(const std::string& socketUnit, const SystemdLocation& at) {
    std::error_code ec;
    if (!std::filesystem::exists(at.running, ec)) return {};
    if (!run(at.systemctl, {"daemon-reload"}) || !run(at.systemctl, {"restart", socketUnit}))
        return "systemctl could not start the socket unit";
    return {};
}

}  // namespace quilvex::privileged

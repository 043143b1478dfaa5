#include "platform/DetachedProcess.h"

#include "platform/UnixSocket.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

namespace {
bool readAll(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
}  // namespace

std::optional<pid_t> launchDetached(const fs::path& executable, const std::vector<std::string>& arguments,
                                    const std::function<void(pid_t)>& beforeRun) {
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::vector<std::string> storage;
    storage.push_back(executable.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    // pidPipe carries the program's pid up, goPipe lets it run, and execPipe (close-on-exec)
    // reaches end of file the moment the exec has replaced the child's image.
    int pidPipe[2], goPipe[2], execPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(goPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return std::nullopt;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        for (int fd : {pidPipe[0], pidPipe[1], goPipe[0], goPipe[1]}) ::close(fd);
        return std::nullopt;
    }
    // The child closes everything from 3 up except this end, so it must not sit on 0-2.
    if (execPipe[1] < 3) {
        int moved = ::fcntl(execPipe[1], F_DUPFD_CLOEXEC, 3);
        ::close(execPipe[1]);
        execPipe[1] = moved;
    }
    auto closeAll = [&] {
        for (int fd : {pidPipe[0], pidPipe[1], goPipe[0], goPipe[1], execPipe[0], execPipe[1]})
            if (fd >= 0) ::close(fd);
    };
    if (execPipe[1] < 0) {
        closeAll();
        return std::nullopt;
    }
    pid_t first = ::fork();
    if (first < 0) {
        closeAll();
        return std::nullopt;
    }
    if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        if (second == 0) {
            char go = 0;
            if (::read(goPipe[0], &go, 1) != 1 || go != 1) ::_exit(127);
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            int keep = execPipe[1];
            if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
            ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execv(argv[0], argv.data());
            char failed = 1;
            [[maybe_unused]] auto f = ::write(keep, &failed, 1);
            ::_exit(127);
        }
        [[maybe_unused]] auto w = ::write(pidPipe[1], &second, sizeof second);
        ::_exit(second > 0 ? 0 : 1);
    }
    ::close(pidPipe[1]);
    ::close(goPipe[0]);
    ::close(execPipe[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t program = -1;
    bool ok = readAll(pidPipe[0], &program, sizeof program) && program > 0;
    ::close(pidPipe[0]);
    if (ok) beforeRun(program);
    char go = ok ? 1 : 0;
    [[maybe_unused]] auto w = ::write(goPipe[1], &go, 1);
    ::close(goPipe[1]);
    // Return only once the program runs: until its exec, /proc names the caller's own program
    // for it, and a status check of that moment (processRuns) would call a starting program
    // gone. End of file without a byte is a successful exec.
    char failed = 0;
    ssize_t r = 0;
    if (ok) {
        while ((r = ::read(execPipe[0], &failed, 1)) < 0 && errno == EINTR) {
        }
    }
    ::close(execPipe[0]);
    if (!ok || r > 0) return std::nullopt;
    return program;
}

bool processRuns(pid_t pid, const fs::path& executable) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    auto exe = processExecutable(pid);
    if (!exe) return false;
    std::error_code ec;
    auto expected = fs::canonical(executable, ec);
    if (ec) return false;
    // An update replaces the program file while the old one still runs: the kernel then
    // names the running executable by its old path with " (deleted)" after it.
    return *exe == expected || exe->native() == expected.native() + " (deleted)";
}

}  // namespace quilvex

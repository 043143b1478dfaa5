/*
 * Runs a tool in a forked child with a fixed argument vector and environment, standard input from
 * a pipe, standard output to /dev/null and standard error into a second pipe. The parent writes
 * the input and drains standard error in one poll loop, then reaps the child. systemTool picks the
 * tool's path beforehand.
 */
#include "Command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quilvex::privileged {

// The first directory in the list wins: if both /usr/sbin/ip and /sbin/ip are executable,
// /usr/sbin/ip is returned.
std::string systemTool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input) {
    // argv and envp are built before the fork, so the child only has to make system calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LC_ALL=C";
    char* envp[] = {path, lang, nullptr};

    int in[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the tool, apart from the copies dup2 puts on
    // descriptors 0 and 2, which do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return {false, "pipe failed"};
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {false, "pipe failed"};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(in[0], 0);
        ::dup2(devnull, 1);
        ::dup2(err[1], 2);
        ::close_range(3, ~0U, 0);
        // The helper keeps its own files private (umask 077), but the tools it runs write files
        // every user reads (resolvconf's resolv.conf): they get the system's usual mask.
        ::umask(022);
        ::execve(program.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    // The child's pipe ends are closed first, so they are closed whether or not the fork worked.
    if (pid < 0) {
        ::close(in[1]);
        ::close(err[0]);
        return {false, "fork failed"};
    }
    // Feed the input and drain standard error together, so neither side blocks the other.
    std::size_t written = 0;
    // With no input, the tool sees end of file at once. Otherwise the descriptor is made
    // non-blocking, so a full pipe cannot stall the loop while standard error needs draining.
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    } else {
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    std::string diagnostics;
    bool errOpen = true;
    while (errOpen || in[1] >= 0) {
        // poll ignores a negative descriptor, so a side that is finished drops out of the wait.
        pollfd p[2] = {{errOpen ? err[0] : -1, POLLIN, 0}, {in[1], POLLOUT, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in[1] >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // Any other write error gives up on the rest of the input, so the loop can still end.
            if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written == input.size()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
        if (errOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[512];
            ssize_t r = ::read(err[0], buf, sizeof buf);
            // Reading goes on past 400 bytes so the tool never blocks on a full pipe; at most one
            // more read is stored.
            if (r > 0 && diagnostics.size() < 400) diagnostics.append(buf, static_cast<std::size_t>(r));
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) errOpen = false;
        }
    }
    ::close(err[0]);
    if (in[1] >= 0) ::close(in[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Cut to 400 bytes and newlines turned into spaces, so the text fits one log line.
    if (diagnostics.size() > 400) diagnostics.resize(400);
    for (char& c : diagnostics)
        if (c == '\n') c = ' ';
    // The exit code 127 from a failed execve counts as a failure, often with empty diagnostics.
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, diagnostics};
}

}  // namespace quilvex::privileged

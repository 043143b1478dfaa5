/*
 * Runs `work` in a forked child that has dropped to the caller's ids and sends its result back
 * over a pipe as one status character followed by the error text. The parent reads until end of
 * file, reaps the child and turns that text back into a WorkResult. An abnormal exit or an empty
 * answer gives !ok.
 */
#include "AsCaller.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quilvex::privileged {

bool dropTo(const Credentials& who) {
    // The order matters: groups and gid are changed while the process still holds root, since
    // after setresuid drops the uid it may no longer change them.
    if (::setgroups(who.groups.size(), who.groups.empty() ? nullptr : who.groups.data()) != 0 ||
        ::setresgid(who.gid, who.gid, who.gid) != 0 || ::setresuid(who.uid, who.uid, who.uid) != 0)
        return false;
    // Proves the drop holds: getting uid 0 back must fail, and the effective ids must be the
    // requested ones. A target uid of 0 is not checked.
    if (who.uid != 0 && (::setuid(0) == 0 || ::geteuid() != who.uid || ::getegid() != who.gid)) return false;
    return true;
}

WorkResult runAsCaller(const Credentials& who, const std::function<WorkResult()>& work) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {false, "no pipe for the caller's work"};
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {false, "cannot fork for the caller's work"};
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        WorkResult r = dropTo(who) ? work() : WorkResult{false, "cannot take the caller's rights"};
        // For example, a failed drop sends "0cannot take the caller's rights", and the parent
        // returns ok false with that text.
        std::string out = (r.ok ? "1" : "0") + r.error;
        for (std::size_t done = 0; done < out.size();) {
            ssize_t w = ::write(pipeFds[1], out.data() + done, out.size() - done);
            if (w <= 0 && errno != EINTR) break;
            if (w > 0) done += static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string in;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the cap so the child never blocks on a full pipe, but no more is
        // stored.
        if (in.size() < 4096) in.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || in.empty()) return {false, "the caller's work ended without an answer"};
    return {in[0] == '1', in.substr(1)};
}

}  // namespace quilvex::privileged

/*
 * Keeps a demo apt repository under the state folder. Publishing runs an external script with the
 * state, bundle and deployment paths and a version, then records that version in
 * apt/published-version. The routes serve files read from apt/repo. A mutex lets one publication
 * run at a time, and publishNewer reads the recorded version to choose the next one.
 */
#include "AptRepository.h"

#include "Distribution.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quilvex::demo {
namespace fs = std::filesystem;

namespace {

// Runs the script and returns its status and what it printed (both streams, last line first
// for a failure's reason).
std::pair<int, std::string> runScript(const std::vector<std::string>& args) {
    // The pipe is close-on-exec, but the dup2 copies onto standard output and error lose that
    // flag, so the script inherits only those two write ends.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "cannot make a pipe"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // Reads until end of file, which comes when every writer is gone. Output past about 64 KiB is
    // read but dropped, so the script does not stall on a full pipe.
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < 64 * 1024) out.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    // When fork failed there is no child, and the read above still reached end of file because the
    // parent had closed its write end.
    if (pid < 0) return {-1, "cannot start " + args[0]};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A script ended by a signal reports -1, like one that could not be started.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Trailing newlines are dropped first, so "ok\nversion 2\n" gives "version 2" and not an empty
// string.
std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// A path segment the repository may hold: no separators, not "." or "..", nothing hidden.
bool plainSegment(const std::string* s) {
    // Null means the route had no such parameter. The leading-dot test rejects ".", ".." and
    // hidden names together.
    return s && !s->empty() && s->front() != '.' && s->find('/') == std::string::npos &&
           s->find('\0') == std::string::npos;
}

}  // namespace

AptRepository::AptRepository(fs::path stateDir, fs::path bundleDir, fs::path script, std::string bundleVersion)
    : stateDir_(std::move(stateDir)),
      bundleDir_(std::move(bundleDir)),
      script_(std::move(script)),
      bundleVersion_(std::move(bundleVersion)) {}

AptRepository::Outcome AptRepository::publish(const std::string& version, const fs::path& deploymentFile) {
    std::lock_guard lock(mutex_);
    auto [status, out] =
        runScript({script_.string(), stateDir_.string(), bundleDir_.string(), deploymentFile.string(), version});
    // The recorded version changes only after the script succeeded, so a failed publication leaves
    // publishedVersion as it was.
    if (status != 0) return {false, "publishing " + version + " failed: " + lastLine(out)};
    if (!writeFileAtomically(stateDir_ / "apt" / "published-version", version + "\n"))
        return {false, "cannot write into " + (stateDir_ / "apt").string()};
    return {true, lastLine(out)};
}

AptRepository::Outcome AptRepository::publishNewer(const fs::path& deploymentFile) {
    auto last = publishedVersion();
    // With nothing recorded, the bundle's own version goes out first; after that, the version
    // following the last one.
    return publish(last.empty() ? bundleVersion_ : nextVersion(last), deploymentFile);
}

std::string AptRepository::publishedVersion() const {
    auto text = readFile(stateDir_ / "apt" / "published-version").value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void AptRepository::addRoutes(HttpRouter& router) const {
    const fs::path root = stateDir_ / "apt" / "repo";
    // Each route names its fixed segments; the rest must be plain names.
    auto serve = [root](std::vector<std::string> names) {
        // Names starting with ':' are filled from the request parameter of that name; the others
        // are literal folders. For example, {"dists", ":suite", ":file"} maps
        // /apt/dists/stable/Release to root/dists/stable/Release.
        return [root, names = std::move(names)](const HttpRequest& req) {
            fs::path file = root;
            for (const auto& name : names) {
                if (name.front() != ':') {
                    file /= name;
                    continue;
                }
                const std::string* value = req.param(name.substr(1));
                if (!plainSegment(value)) return HttpResponse::notFound();
                file /= *value;
            }
            auto body = readFile(file);
            if (!body) return HttpResponse::notFound();
            return HttpResponse::ok("application/octet-stream", std::move(*body));
        };
    };
    router.add("GET", "/apt/:file", serve({":file"}));
    router.add("GET", "/apt/dists/:suite/:file", serve({"dists", ":suite", ":file"}));
    router.add("GET", "/apt/dists/:suite/:component/:index/:file",
               serve({"dists", ":suite", ":component", ":index", ":file"}));
    router.add("GET", "/apt/pool/:component/:letter/:package/:file",
               serve({"pool", ":component", ":letter", ":package", ":file"}));
}

}  // namespace quilvex::demo

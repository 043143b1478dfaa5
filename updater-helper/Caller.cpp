/*
 * Reads facts about other processes from the kernel rather than from anything a client sends: the
 * peer credentials of a connected socket, and, from /proc, a process's executable, owner and
 * environment. runningCopies combines the owner and executable lookups over every /proc entry.
 * temporaryFoldersOf turns an environment map into resolved folder paths. Nothing is cached, so
 * each call reads /proc again and a process that ends between calls simply drops out.
 */
#include "Caller.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quilvex::updater {
namespace fs = std::filesystem;

std::optional<Caller> peerOf(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed query or a non-positive pid counts as no credentials, so a returned Caller always
    // carries a positive pid.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    return Caller{cred.pid, cred.uid, cred.gid};
}

fs::path executableOf(pid_t pid) {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    std::string s = target.string();
    const std::string deleted = " (deleted)";
    // The kernel adds this suffix to the link target of an executable that was unlinked. For
    // example, "/opt/a/quilvex (deleted)" becomes "/opt/a/quilvex".
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
    return s;
}

std::optional<uid_t> ownerOf(pid_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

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

std::vector<pid_t> runningCopies(const fs::path& bundle, uid_t uid) {
    std::vector<pid_t> pids;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(bundle, ec);
    if (ec) return pids;
    // The trailing slash keeps a sibling such as "/opt/X.app2/..." from matching the bundle
    // "/opt/X.app".
    const std::string prefix = root.string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        // Only all-digit names are processes, so entries like "self" fail the end check, and this
        // helper's own pid is skipped.
        if (name.empty() || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
        auto owner = ownerOf(static_cast<pid_t>(pid));
        if (!owner || *owner != uid) continue;
        std::string exe = executableOf(static_cast<pid_t>(pid)).string();
        if (exe.compare(0, prefix.size(), prefix) == 0) pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

std::vector<fs::path> temporaryFoldersOf(const std::map<std::string, std::string>& environment) {
    std::vector<fs::path> dirs;
    auto add = [&](const fs::path& p) {
        std::error_code ec;
        // canonical fails on a missing path, so absent folders are left out of the result rather
        // than reported.
        auto c = fs::canonical(p, ec);
        if (!ec) dirs.push_back(c);
    };
    add("/tmp");
    add("/var/tmp");
    if (auto it = environment.find("TMPDIR"); it != environment.end() && !it->second.empty()) add(it->second);
    return dirs;
}

}  // namespace quilvex::updater

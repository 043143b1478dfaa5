#include "platform/Workspace.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <thread>

extern char** environ;

namespace quilvex {

namespace {

// Starts `program` with one argument, not waited for.
bool spawnDetached(std::string program, const std::string& argument) {
    pid_t pid = 0;
    char* argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // Reaped in the background so it leaves no zombie.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return true;
}

}  // namespace

bool openInBrowser(const std::string& url) {
    // Schemes compare without regard to case (RFC 3986, 3.1): "HTTPS://" is a web page too.
    auto scheme = url.substr(0, url.find("://"));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (url.find("://") == std::string::npos || (scheme != "https" && scheme != "http")) return false;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return false;
    return spawnDetached("xdg-open", url);
}

bool openNetworkSettings() { return spawnDetached("gnome-control-center", "network"); }

}  // namespace quilvex

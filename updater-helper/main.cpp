// com.dravenholt.quilvex.updater: the privileged update helper. systemd starts it as root on
// the first connection to its socket unit; it serves performUpdate and pingWithReply and
// writes nothing but its replies.
//
//   com.dravenholt.quilvex.updater --bundle BUNDLE [--socket PATH]
//       serves the socket systemd passes (or listens on PATH itself); BUNDLE is the one
//       installed bundle it may replace, and its owner the only user it serves.
//   com.dravenholt.quilvex.updater --register BUNDLE [--unit-dir DIR] [--program-dir DIR]
//       installs the helper's systemd units for BUNDLE (run with administrator rights, from
//       a root-owned copy of this program only).
//   com.dravenholt.quilvex.updater --print-unit socket|service --bundle BUNDLE
//       prints the unit that runs BUNDLE's own helper program, for a package that installs
//       BUNDLE root-owned (the package ships the units; nothing is installed here).
#include "HelperUnits.h"
#include "NoFollow.h"
#include "SocketActivation.h"
#include "UpdaterTool.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace quilvex::updater;
using namespace std::chrono_literals;

// Connections served at once, and how long one may take: an idle or slow peer holds a slot
// for this long at most.
constexpr int kMaxServed = 4;
constexpr auto kRequestDeadline = 5s;

int usage() {
    std::cerr << "usage: com.dravenholt.quilvex.updater --bundle BUNDLE [--socket PATH]\n"
                 "       com.dravenholt.quilvex.updater --register BUNDLE [--unit-dir DIR] [--program-dir DIR]\n"
                 "       com.dravenholt.quilvex.updater --print-unit socket|service --bundle BUNDLE\n";
    return 2;
}

int registerUnits(const std::string& bundleArg, const HelperInstallPaths& paths) {
    if (quilvex::privileged::hasControlCharacter(bundleArg)) {
        std::cerr << "the bundle path holds control characters\n";
        return 1;
    }
    std::error_code ec;
    auto bundle = std::filesystem::canonical(bundleArg, ec);
    if (ec || bundle.extension() != ".app") {
        std::cerr << "not an application bundle: " << bundleArg << "\n";
        return 1;
    }
    auto result = installHelperUnits(paths, bundle, std::filesystem::read_symlink("/proc/self/exe", ec));
    if (!result.ok) std::cerr << result.error << "\n";
    return result.ok ? 0 : 1;
}

[[noreturn]] void serveForever(int listener, UpdaterTool& tool) {
    // Lives as long as the process, like the threads that use it.
    static std::atomic<int> served{0};
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            ::_exit(1);
        }
        // Before a byte is read: only the bundle owner's processes, and only a few at once.
        auto peer = quilvex::privileged::peerOf(fd);
        auto owner = tool.bundleOwner();
        if (!peer || !owner || peer->uid != *owner || served.load() >= kMaxServed) {
            ::close(fd);
            continue;
        }
        served.fetch_add(1);
        std::thread([fd, &tool, peer = std::move(*peer)] {
            tool.serve(fd, peer, kRequestDeadline);
            ::close(fd);
            served.fetch_sub(1);
        }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ToolSettings settings;
    HelperInstallPaths paths;
    std::string socketPath, registerBundle, printUnit;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--bundle") settings.servedBundle = v;
        else if (a == "--socket") socketPath = v;
        else if (a == "--register") registerBundle = v;
        else if (a == "--unit-dir") paths.unitDir = v;
        else if (a == "--program-dir") paths.programDir = v;
        else if (a == "--print-unit") printUnit = v;
        else return usage();
    }
    if (!printUnit.empty()) {
        if (settings.servedBundle.empty() || !settings.servedBundle.is_absolute() ||
            quilvex::privileged::hasControlCharacter(settings.servedBundle.string()))
            return usage();
        auto packaged = packagedHelperPaths(settings.servedBundle);
        if (printUnit == "socket") std::cout << socketUnitText(packaged);
        else if (printUnit == "service") std::cout << serviceUnitText(packaged, settings.servedBundle);
        else return usage();
        return 0;
    }
    if (!registerBundle.empty()) return registerUnits(registerBundle, paths);
    if (settings.servedBundle.empty() || !settings.servedBundle.is_absolute() ||
        quilvex::privileged::hasControlCharacter(settings.servedBundle.string()))
        return usage();
    installTerminationHandler();
    ::signal(SIGPIPE, SIG_IGN);
    int listener = socketPath.empty() ? quilvex::privileged::activatedSocket() : quilvex::privileged::listenOn(socketPath);
    if (listener < 0) return 1;
    UpdaterTool tool(settings);
    // An update cut short by a crash or a kill is undone before anything else is served.
    auto recovered = tool.recoverLeftovers();
    if (!recovered.ok) std::cerr << "leftovers of an earlier update remain: " << recovered.error << "\n";
    serveForever(listener, tool);
}

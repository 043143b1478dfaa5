// com.dravenholt.quilvex.updater: the privileged update helper. systemd starts it as root on
// the first connection to its socket unit; it serves performUpdate and pingWithReply and
// writes nothing but its replies.
//
//   com.dravenholt.quilvex.updater [--bundle BUNDLE] [--socket PATH]
//       serves the socket systemd passes (or listens on PATH itself); BUNDLE is the one
//       installed bundle it may replace.
//   com.dravenholt.quilvex.updater --register BUNDLE [--unit-dir DIR] [--program-dir DIR]
//       installs the helper's systemd units for BUNDLE (run with administrator rights).
//   com.dravenholt.quilvex.updater --print-unit socket|service --bundle BUNDLE
//       prints the unit that runs BUNDLE's own helper program, for a package that installs
//       BUNDLE root-owned (the package ships the units; nothing is installed here).
#include "HelperUnits.h"
#include "UpdaterTool.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using namespace quilvex::updater;

// The socket systemd hands over (LISTEN_FDS), or -1.
int activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::atol(pid) != static_cast<long>(::getpid()) || std::atoi(fds) < 1) return -1;
    return 3;
}

int listenOn(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int usage() {
    std::cerr << "usage: com.dravenholt.quilvex.updater [--bundle BUNDLE] [--socket PATH]\n"
                 "       com.dravenholt.quilvex.updater --register BUNDLE [--unit-dir DIR] [--program-dir DIR]\n"
                 "       com.dravenholt.quilvex.updater --print-unit socket|service --bundle BUNDLE\n";
    return 2;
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
        if (!settings.servedBundle || !settings.servedBundle->is_absolute()) return usage();
        auto packaged = packagedHelperPaths(*settings.servedBundle);
        if (printUnit == "socket") std::cout << socketUnitText(packaged);
        else if (printUnit == "service") std::cout << serviceUnitText(packaged, *settings.servedBundle);
        else return usage();
        return 0;
    }
    if (!registerBundle.empty()) {
        std::error_code ec;
        auto bundle = std::filesystem::canonical(registerBundle, ec);
        if (ec || bundle.extension() != ".app") {
            std::cerr << "not an application bundle: " << registerBundle << "\n";
            return 1;
        }
        auto result = installHelperUnits(paths, bundle, std::filesystem::read_symlink("/proc/self/exe", ec));
        if (!result.ok) std::cerr << result.error << "\n";
        return result.ok ? 0 : 1;
    }
    // SIGTERM ends the process at once, as systemd expects.
    ::signal(SIGTERM, [](int) { ::_exit(0); });
    ::signal(SIGPIPE, SIG_IGN);
    int listener = socketPath.empty() ? activatedSocket() : listenOn(socketPath);
    if (listener < 0) return 1;
    UpdaterTool tool(settings);
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        tool.serve(fd);
        ::close(fd);
    }
}

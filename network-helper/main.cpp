// com.dravenholt.quilvex.network: the privileged network helper. systemd starts it as root on
// the first connection to its socket unit; it applies the network settings of one tunnel for
// the installed bundle's provider and undoes them when the provider's connection closes.
//
//   com.dravenholt.quilvex.network --bundle BUNDLE [--socket PATH] [--state-dir DIR]
//       [--resolv-conf FILE] [--request-timeout-ms N]
//   com.dravenholt.quilvex.network --provider PROGRAM ...     (serves that program instead)
//   com.dravenholt.quilvex.network --register BUNDLE [--unit-dir DIR] [--program-dir DIR]
//       installs the helper's systemd units for BUNDLE (run with administrator rights, from a
//       root-owned copy of this program only).
//   com.dravenholt.quilvex.network --undo [--state-dir DIR] [--resolv-conf FILE]
//       undoes a recorded tunnel and exits.
//   com.dravenholt.quilvex.network --socket-unit | --service-unit BUNDLE
//       prints the unit text the registration writes (for the package).
#include "HelperServer.h"
#include "NoFollow.h"
#include "NetworkHelperUnits.h"
#include "NetworkSetup.h"
#include "SocketActivation.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using namespace quilvex::nethelper;

int usage() {
    std::cerr << "usage: com.dravenholt.quilvex.network (--bundle BUNDLE | --provider PROGRAM) [--socket PATH]\n"
                 "           [--state-dir DIR] [--resolv-conf FILE] [--request-timeout-ms N]\n"
                 "       com.dravenholt.quilvex.network --register BUNDLE [--unit-dir DIR] [--program-dir DIR]\n"
                 "       com.dravenholt.quilvex.network --undo [--state-dir DIR] [--resolv-conf FILE]\n"
                 "       com.dravenholt.quilvex.network --socket-unit | --service-unit BUNDLE\n"
                 "       com.dravenholt.quilvex.network --print-unit socket|service --bundle BUNDLE\n";
    return 2;
}

void logLine(const std::string& line) { std::cerr << "quilvex-network: " << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    SetupOptions setupOptions;
    ServerOptions serverOptions;
    NetworkHelperInstallPaths installPaths;
    std::string socketPath, registerBundle;
    bool undoOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--socket-unit" && argc == 2) {
            std::cout << socketUnitText(installPaths);
            return 0;
        }
        if (a == "--service-unit" && argc == 3) {
            std::cout << serviceUnitText(installPaths, argv[2]);
            return 0;
        }
        // The package's units: the bundle's own root-owned program, run in place.
        if (a == "--print-unit" && argc == 5 && std::string(argv[3]) == "--bundle") {
            auto packaged = packagedNetworkHelperPaths(argv[4]);
            std::string kind = argv[2];
            if (kind == "socket") std::cout << socketUnitText(packaged);
            else if (kind == "service") std::cout << serviceUnitText(packaged, argv[4]);
            else return usage();
            return 0;
        }
        if (a == "--undo") {
            undoOnly = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--bundle") serverOptions.providerExecutable = providerProgramOf(v).string();
        else if (a == "--provider") serverOptions.providerExecutable = v;
        else if (a == "--socket") socketPath = v;
        else if (a == "--state-dir") setupOptions.stateDir = v;
        else if (a == "--resolv-conf") setupOptions.resolvConf = v;
        else if (a == "--request-timeout-ms") serverOptions.requestTimeout = std::chrono::milliseconds(std::atoi(v.c_str()));
        else if (a == "--register") registerBundle = v;
        else if (a == "--unit-dir") installPaths.unitDir = v;
        else if (a == "--program-dir") installPaths.programDir = v;
        else return usage();
    }
    if (!registerBundle.empty()) {
        std::error_code ec;
        auto bundle = std::filesystem::canonical(registerBundle, ec);
        if (ec || bundle.extension() != ".app") {
            std::cerr << "not an application bundle: " << quilvex::privileged::printable(registerBundle, 4096) << "\n";
            return 1;
        }
        auto result = installNetworkHelper(installPaths, bundle, std::filesystem::read_symlink("/proc/self/exe", ec));
        if (!result.ok) std::cerr << result.error << "\n";
        return result.ok ? 0 : 1;
    }
    if (::geteuid() != 0) {
        std::cerr << "the network helper runs as root\n";
        return 1;
    }
    // Stop signals come through the loop, so the tunnel is undone before the helper ends.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(077);

    TunnelSetup setup(setupOptions, logLine);
    if (!setup.ok()) {
        logLine("cannot use the state folder " + setupOptions.stateDir);
        return 1;
    }
    // A record left by a helper that died: its tunnel's changes go first.
    if (setup.recorded()) {
        logLine("found the record of a tunnel from an earlier run");
        setup.undo();
        logLine("the settings of a tunnel recorded by an earlier run: undone");
    }
    if (undoOnly) return 0;
    if (serverOptions.providerExecutable.empty()) return usage();
    int listener = socketPath.empty() ? quilvex::privileged::activatedSocket() : quilvex::privileged::listenOn(socketPath);
    if (listener < 0) {
        logLine("no listening socket");
        return 1;
    }
    int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    HelperServer server(listener, stopFd, serverOptions, setup, logLine);
    server.run();
    return 0;
}

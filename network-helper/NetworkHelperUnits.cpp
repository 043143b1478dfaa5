#include "NetworkHelperUnits.h"

#include "HelperInstall.h"
#include "NoFollow.h"

#include "HelperUnits.h"
#include "NetworkHelperProtocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#ifndef QUILVEX_PROVIDER_NAME
#define QUILVEX_PROVIDER_NAME "com.dravenholt.quilvex.packetTunnelSE"
#endif

namespace quilvex::nethelper {
namespace fs = std::filesystem;

fs::path NetworkHelperInstallPaths::socketUnit() const { return unitDir / (std::string(kNetworkHelperLabel) + ".socket"); }
fs::path NetworkHelperInstallPaths::serviceUnit() const {
    return unitDir / (std::string(kNetworkHelperLabel) + ".service");
}
fs::path NetworkHelperInstallPaths::enabledLink() const {
    return (enableDir.empty() ? unitDir : enableDir) / "sockets.target.wants" / (std::string(kNetworkHelperLabel) + ".socket");
}

NetworkHelperInstallPaths packagedNetworkHelperPaths(const fs::path& bundle) {
    NetworkHelperInstallPaths paths;
    paths.unitDir = "/lib/systemd/system";
    paths.enableDir = "/etc/systemd/system";
    paths.programDir = bundle / "Contents" / "MacOS";
    return paths;
}
fs::path NetworkHelperInstallPaths::program() const { return programDir / kNetworkHelperLabel; }

fs::path providerProgramOf(const fs::path& bundle) {
    const std::string name = QUILVEX_PROVIDER_NAME;
    return bundle / "Contents/Library/SystemExtensions" / (name + ".systemextension") / "Contents/MacOS" / name;
}

std::string networkHelperInstallCommand(const fs::path& bundle) {
    // No command for a path a unit file or a shell line cannot carry safely.
    for (unsigned char c : bundle.string())
        if (c < 0x20 || c == 0x7f) return {};
    // Root runs only a helper copy that only root could have put there (the package's, or one
    // an administrator placed), never the program inside a user-writable bundle.
    const NetworkHelperInstallPaths paths;
    if (!privileged::rootOwnedPath(paths.program())) return "sudo apt install quilvex";
    std::string command = ::access("/usr/bin/pkexec", X_OK) == 0 ? "pkexec " : "sudo ";
    return command + privileged::shellQuoted(paths.program().string()) + " --register " +
           privileged::shellQuoted(bundle.string());
}

std::string socketUnitText(const NetworkHelperInstallPaths& paths) {
    // Any local user may connect: the helper checks every caller itself.
    return "[Unit]\nDescription=Quilvex network helper socket\n\n"
           "[Socket]\nListenStream=" + paths.socketPath + "\nSocketMode=0666\n\n"
           "[Install]\nWantedBy=sockets.target\n";
}

std::string serviceUnitText(const NetworkHelperInstallPaths& paths, const fs::path& bundle) {
    return "[Unit]\nDescription=Quilvex network helper\nRequires=" + std::string(kNetworkHelperLabel) + ".socket\n\n"
           "[Service]\nExecStart=" + updater::systemdQuoted(paths.program().string()) + " --bundle " +
           updater::systemdQuoted(bundle.string()) + "\nNoNewPrivileges=yes\nPrivateTmp=yes\n";
}

using updater::readAll;
using updater::writeText;

bool networkHelperInstalled(const NetworkHelperInstallPaths& paths, const fs::path& bundle) {
    std::error_code ec;
    if (!fs::exists(paths.program(), ec) || !fs::exists(paths.enabledLink(), ec)) return false;
    return readAll(paths.socketUnit()) == socketUnitText(paths) &&
           readAll(paths.serviceUnit()) == serviceUnitText(paths, bundle);
}

bool networkHelperInstalledForBundle(const fs::path& bundle) {
    return networkHelperInstalled({}, bundle) || networkHelperInstalled(packagedNetworkHelperPaths(bundle), bundle);
}

std::string installNetworkHelper(const NetworkHelperInstallPaths& paths, const fs::path& bundle,
                                 const fs::path& helperProgram) {
    std::error_code ec;
    fs::create_directories(paths.programDir, ec);
    if (ec) return "cannot create " + paths.programDir.string();
    fs::path staged = paths.program();
    staged += ".new";
    fs::remove(staged, ec);
    if (!fs::copy_file(helperProgram, staged, ec) || ec) return "cannot copy the helper program";
    if (::chown(staged.c_str(), 0, 0) != 0 || ::chmod(staged.c_str(), 0755) != 0) {
        fs::remove(staged, ec);
        return "cannot give the helper program to root";
    }
    fs::rename(staged, paths.program(), ec);
    if (ec) return "cannot place the helper program";
    fs::create_directories(paths.enabledLink().parent_path(), ec);
    if (!writeText(paths.socketUnit(), socketUnitText(paths)) || !writeText(paths.serviceUnit(), serviceUnitText(paths, bundle)))
        return "cannot write the units in " + paths.unitDir.string();
    fs::remove(paths.enabledLink(), ec);
    fs::create_symlink(paths.socketUnit(), paths.enabledLink(), ec);
    if (ec) return "cannot enable the socket unit";
    return privileged::startSocketUnit(std::string(kNetworkHelperLabel) + ".socket");
}

}  // namespace quilvex::nethelper

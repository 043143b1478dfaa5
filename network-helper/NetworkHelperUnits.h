#pragma once
// The network helper's systemd registration, beside the update helper's (the shared steps are
// in HelperInstall.h): a socket unit on /run/quilvex-network.sock, a confined service unit that
// runs a root-owned copy of the helper for one installed bundle and undoes a tunnel whenever
// it stops. The package installs the same texts (--print-unit).
#include "HelperInstall.h"

#include <filesystem>
#include <string>

namespace quilvex::nethelper {

struct NetworkHelperInstallPaths : privileged::UnitPaths {
    NetworkHelperInstallPaths();
};

// The package's layout: units in /lib/systemd/system, enabled in /etc/systemd/system, and the
// bundle's own root-owned program run in place.
NetworkHelperInstallPaths packagedNetworkHelperPaths(const std::filesystem::path& bundle);

std::string socketUnitText(const NetworkHelperInstallPaths& paths);
std::string serviceUnitText(const NetworkHelperInstallPaths& paths, const std::filesystem::path& bundle);

// Both units written for `bundle`, the program copy present and the socket unit enabled.
bool networkHelperInstalled(const NetworkHelperInstallPaths& paths, const std::filesystem::path& bundle);
// Installed for `bundle` either way: by --register or by the package.
bool networkHelperInstalledForBundle(const std::filesystem::path& bundle);

// The shared install with this helper's units.
privileged::InstallResult installNetworkHelper(const NetworkHelperInstallPaths& paths,
                                               const std::filesystem::path& bundle,
                                               const std::filesystem::path& helperProgram);

// The one command a user runs to install the helper for `bundle` (pkexec when there, else sudo).
std::string networkHelperInstallCommand(const std::filesystem::path& bundle);

// The bundle's tunnel provider program, the one executable the helper serves.
std::filesystem::path providerProgramOf(const std::filesystem::path& bundle);

}  // namespace quilvex::nethelper

#pragma once
// The update helper's systemd registration (the steps shared with the network helper are in
// HelperInstall.h): a socket unit on the helper's socket and a service unit that serves one
// bundle only.
#include "HelperInstall.h"

#include <filesystem>
#include <string>

namespace quilvex::updater {

struct HelperInstallPaths : privileged::UnitPaths {
    HelperInstallPaths();
};

// The units of an installation the system's package manager owns: shipped in
// /lib/systemd/system, running the root-owned bundle's own helper program, enabled by the
// package's scripts in /etc/systemd/system.
HelperInstallPaths packagedHelperPaths(const std::filesystem::path& bundle);

std::string socketUnitText(const HelperInstallPaths& paths);
std::string serviceUnitText(const HelperInstallPaths& paths, const std::filesystem::path& bundle);

// True when both units are installed for `bundle`, the program copy exists and the socket
// unit is enabled.
bool helperUnitsInstalled(const HelperInstallPaths& paths, const std::filesystem::path& bundle);

// The shared install (privileged::installHelper) with this helper's units.
privileged::InstallResult installHelperUnits(const HelperInstallPaths& paths, const std::filesystem::path& bundle,
                                             const std::filesystem::path& helperProgram);

}  // namespace quilvex::updater

#pragma once
// The network helper's systemd registration, beside the update helper's: a socket unit on
// /run/quilvex-network.sock and a service unit that runs a root-owned copy of the helper for
// one installed bundle. The package installs the same texts (socketUnitText/serviceUnitText).
#include <filesystem>
#include <string>

namespace quilvex::nethelper {

struct NetworkHelperInstallPaths {
    std::filesystem::path unitDir = "/etc/systemd/system";
    std::filesystem::path programDir = "/usr/local/libexec/quilvex";
    std::string socketPath = "/run/quilvex-network.sock";
    // Where the socket unit is enabled (sockets.target.wants below it); empty: the unit folder.
    std::filesystem::path enableDir;

    std::filesystem::path socketUnit() const;
    std::filesystem::path serviceUnit() const;
    std::filesystem::path enabledLink() const;  // enables the socket unit at boot
    std::filesystem::path program() const;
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

// Copies the program (root-owned, 0755), writes the units, enables the socket unit and asks a
// running systemd to start it. An error text when something failed.
std::string installNetworkHelper(const NetworkHelperInstallPaths& paths, const std::filesystem::path& bundle,
                                 const std::filesystem::path& helperProgram);

// The one command a user runs to install the helper for `bundle` (pkexec when there, else sudo).
std::string networkHelperInstallCommand(const std::filesystem::path& bundle);

// The bundle's tunnel provider program, the one executable the helper serves.
std::filesystem::path providerProgramOf(const std::filesystem::path& bundle);

}  // namespace quilvex::nethelper

#pragma once
// The helper's systemd registration: a socket unit on the helper's socket and a service unit
// that systemd starts on the first connection. The service runs a root-owned copy of the
// helper program, never the one inside the user-writable bundle, and serves one bundle only.
#include <filesystem>
#include <string>

namespace quilvex::updater {

struct HelperInstallPaths {
    std::filesystem::path unitDir = "/etc/systemd/system";
    std::filesystem::path programDir = "/usr/local/libexec/quilvex";
    std::string socketPath = "/run/quilvex-updater.sock";
    // Where the link that enables the socket lives; empty: beside the units.
    std::filesystem::path enableDir;

    std::filesystem::path socketUnit() const;
    std::filesystem::path serviceUnit() const;
    // The link that enables the socket unit at boot.
    std::filesystem::path enabledLink() const;
    std::filesystem::path program() const;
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

struct InstallResult {
    bool ok = false;
    std::string error;  // what failed, when !ok
};
// Copies `helperProgram` to the program folder (root-owned, 0755), writes both units and
// enables the socket unit. Refused for a bundle path with a control character and for a
// helper program that is not root's alone (it and every folder above it). Needs administrator rights. Asks a running systemd to load and
// start the socket; without a running systemd the units take effect at its next start.
InstallResult installHelperUnits(const HelperInstallPaths& paths, const std::filesystem::path& bundle,
                                 const std::filesystem::path& helperProgram);

// Quoted for a systemd command line: "…" with \ and " escaped and % doubled.
std::string systemdQuoted(const std::string& word);

// A unit file's text; empty when it cannot be read.
std::string readAll(const std::filesystem::path& p);
// Writes a unit file (0644) through a temporary file and a rename.
bool writeText(const std::filesystem::path& p, const std::string& text);

}  // namespace quilvex::updater

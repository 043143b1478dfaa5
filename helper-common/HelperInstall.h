#pragma once
// How a root helper is installed, the same for both: a socket unit on the helper's socket and a
// service unit systemd starts on the first connection, running a root-owned copy of the helper
// program (never the one inside a user-writable bundle) for one bundle; the copy made only
// from where only root could have changed it; the one command a user runs to install it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quilvex::privileged {

// Where one helper's pieces go. Each helper fills in its label and socket.
struct UnitPaths {
    std::string label;  // the program's and the units' name
    std::filesystem::path unitDir = "/etc/systemd/system";
    std::filesystem::path programDir = "/usr/local/libexec/quilvex";
    std::string socketPath;
    // Where the link that enables the socket lives; empty: beside the units.
    std::filesystem::path enableDir;

    std::filesystem::path socketUnit() const;
    std::filesystem::path serviceUnit() const;
    // The link that enables the socket unit at boot.
    std::filesystem::path enabledLink() const;
    std::filesystem::path program() const;
};

// The package's layout: units in /lib/systemd/system, enabled in /etc/systemd/system, and the
// root-owned bundle's own program run in place.
void usePackagedLayout(UnitPaths& paths, const std::filesystem::path& bundle);

// Single-quoted for a POSIX shell: any text, one word.
std::string shellQuoted(const std::string& word);
// Quoted for a systemd command line: "…" with \ and " escaped and % doubled.
std::string systemdQuoted(const std::string& word);

// The socket unit's text: any local user may connect, the helper checks every caller itself.
std::string socketUnitText(const UnitPaths& paths, const std::string& description);

// A unit file's text; empty when it cannot be read.
std::string readUnitFile(const std::filesystem::path& p);
// Writes a file (0644) through a temporary file and a rename.
[[nodiscard]] bool writeUnitFile(const std::filesystem::path& p, const std::string& text);

struct InstallResult {
    bool ok = false;
    std::string error;  // what failed, when !ok
};

struct HelperUnits {
    std::string socketText;
    std::string serviceText;
};

// Copies `helperProgram` to the program folder (root-owned, 0755), writes the units, enables the socket unit and asks a running systemd to start it. Refused for a
// bundle or socket path with a control character and for a helper program that is not root's
// alone (it and every folder above it). Needs administrator rights.
InstallResult installHelper(const UnitPaths& paths, const std::filesystem::path& bundle, const HelperUnits& units,
                            const std::filesystem::path& helperProgram);

// Both units installed with exactly these texts, the program copy present, the socket enabled.
bool helperInstalled(const UnitPaths& paths, const HelperUnits& units);

// The one command a user runs to install a helper from its root-owned copy (pkexec when
// there, else sudo), with the folders where they are not the defaults; `apt install PACKAGE`
// when there is no such copy; empty for a bundle path a shell line cannot carry safely.
std::string installCommand(const UnitPaths& paths, const std::filesystem::path& bundle, const std::string& package);

// Where systemd is looked for; tests point both elsewhere.
struct SystemdLocation {
    std::filesystem::path running = "/run/systemd/system";  // there while systemd is the init system
    std::filesystem::path systemctl = "/usr/bin/systemctl";
};

// With systemd running: reloads the unit files and (re)starts `socketUnit` ("NAME.socket"),
// through systemctl with an argument vector and a fixed environment. Without it nothing runs:
// the units take effect at systemd's next start. An error text, empty on success.
std::string startSocketUnit(const std::string& socketUnit, const SystemdLocation& at = {});

}  // namespace quilvex::privileged

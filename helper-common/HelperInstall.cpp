/*
 * Decides where a helper's program and systemd units live, writes and checks them, and builds the
 * command a user runs to install them. installHelper refuses unsafe paths, stages a root-owned
 * copy of the program and renames it into place, writes both units through writeUnitFile, relinks
 * the enabling symlink and then calls startSocketUnit. helperInstalled reads the same locations
 * back through the UnitPaths accessors.
 */
#include "HelperInstall.h"

#include "Command.h"
#include "NoFollow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quilvex::privileged {
namespace fs = std::filesystem;

fs::path UnitPaths::socketUnit() const { return unitDir / (label + ".socket"); }
fs::path UnitPaths::serviceUnit() const { return unitDir / (label + ".service"); }
fs::path UnitPaths::enabledLink() const {
    // With enableDir empty the link lands beside the units, e.g. unitDir /etc/systemd/system and
    // label foo give /etc/systemd/system/sockets.target.wants/foo.socket.
    return (enableDir.empty() ? unitDir : enableDir) / "sockets.target.wants" / (label + ".socket");
}
fs::path UnitPaths::program() const { return programDir / label; }

void usePackagedLayout(UnitPaths& paths, const fs::path& bundle) {
    paths.unitDir = "/lib/systemd/system";
    paths.enableDir = "/etc/systemd/system";
    paths.programDir = bundle / "Contents" / "MacOS";
}

std::string shellQuoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // A quote closes the quoted run, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string systemdQuoted(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') out += '\\';
        // systemd expands % specifiers, so each % is doubled; a"b%c becomes "a\"b%%c".
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

std::string socketUnitText(const UnitPaths& paths, const std::string& description) {
    // Any local user may connect: the helper checks every caller itself.
    return "[Unit]\nDescription=" + description + "\n\n[Socket]\nListenStream=" + paths.socketPath +
           "\nSocketMode=0666\n\n[Install]\nWantedBy=sockets.target\n";
}

std::string readUnitFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string();
}

bool writeUnitFile(const fs::path& p, const std::string& text) {
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::permissions(tmp, fs::perms(0644), ec);
    // The rename replaces the target in one step, so a reader sees either the old unit or the
    // whole new one.
    fs::rename(tmp, p, ec);
    return !ec;
}

InstallResult installHelper(const UnitPaths& paths, const fs::path& bundle, const HelperUnits& units,
                            const fs::path& helperProgram) {
    // A line break in the path would add lines of its own to the unit.
    if (hasControlCharacter(bundle.string()) || hasControlCharacter(paths.socketPath))
        return {false, "the bundle path holds control characters"};
    // What runs as root is copied only from where only root could have changed it.
    if (!rootOwnedPath(helperProgram))
        return {false, "the helper program is not in a root-owned folder: " + printable(helperProgram.string())};
    std::error_code ec;
    fs::create_directories(paths.programDir, ec);
    if (ec) return {false, "cannot create " + paths.programDir.string()};
    fs::path staged = paths.program();
    // A half-copied program never sits at the path the service runs; a leftover .new is removed
    // first because copy_file fails on an existing target.
    staged += ".new";
    fs::remove(staged, ec);
    if (!fs::copy_file(helperProgram, staged, ec) || ec) return {false, "cannot copy the helper program"};
    // Owner and mode are set before the rename, so the file renamed into place is already
    // root-owned and 0755.
    if (::chown(staged.c_str(), 0, 0) != 0 || ::chmod(staged.c_str(), 0755) != 0) {
        fs::remove(staged, ec);
        return {false, "cannot give the helper program to root"};
    }
    fs::rename(staged, paths.program(), ec);
    if (ec) return {false, "cannot place the helper program"};
    fs::create_directories(paths.enabledLink().parent_path(), ec);
    // The program is placed before the units are written, so new units never name a program that
    // is not there yet.
    if (!writeUnitFile(paths.socketUnit(), units.socketText) || !writeUnitFile(paths.serviceUnit(), units.serviceText))
        return {false, "cannot write the units in " + paths.unitDir.string()};
    fs::remove(paths.enabledLink(), ec);
    fs::create_symlink(paths.socketUnit(), paths.enabledLink(), ec);
    if (ec) return {false, "cannot enable the socket unit"};
    // A running systemd picks the units up now; otherwise they start with it.
    if (auto error = startSocketUnit(paths.label + ".socket"); !error.empty()) return {false, error};
    return {true, {}};
}

bool helperInstalled(const UnitPaths& paths, const HelperUnits& units) {
    std::error_code ec;
    // Texts are compared byte for byte, so units written for another bundle or socket path count
    // as not installed.
    if (!fs::exists(paths.program(), ec) || !fs::exists(paths.enabledLink(), ec)) return false;
    return readUnitFile(paths.socketUnit()) == units.socketText && readUnitFile(paths.serviceUnit()) == units.serviceText;
}

std::string installCommand(const UnitPaths& paths, const fs::path& bundle, const std::string& package) {
    // No command for a path a unit file or a shell line cannot carry safely.
    if (hasControlCharacter(bundle.string())) return {};
    // Root runs only a helper copy that only root could have put there (the package's, or one
    // an administrator placed), never the program inside a user-writable bundle.
    if (!rootOwnedPath(paths.program())) return "sudo apt install " + package;
    // With the default folders this gives e.g. pkexec '/usr/local/libexec/quilvex/foo' --register
    // '/home/u/App'; folder options are added only where they differ from a default UnitPaths.
    std::string command = ::access("/usr/bin/pkexec", X_OK) == 0 ? "pkexec " : "sudo ";
    command += shellQuoted(paths.program().string()) + " --register " + shellQuoted(bundle.string());
    const UnitPaths defaults;
    if (paths.unitDir != defaults.unitDir) command += " --unit-dir " + shellQuoted(paths.unitDir.string());
    if (paths.programDir != defaults.programDir) command += " --program-dir " + shellQuoted(paths.programDir.string());
    return command;
}

std::string startSocketUnit(const std::string& socketUnit, const SystemdLocation& at) {
    std::error_code ec;
    // Without /run/systemd/system systemd is not the init system; that counts as success, since
    // the enabled units apply when it starts.
    if (!fs::exists(at.running, ec)) return {};
    // daemon-reload makes systemd read the files just written before the socket unit restarts.
    if (!runCommand(at.systemctl.string(), {"daemon-reload"}).ok || !runCommand(at.systemctl.string(), {"restart", socketUnit}).ok)
        return "systemctl could not start the socket unit";
    return {};
}

}  // namespace quilvex::privileged

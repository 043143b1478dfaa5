#include "HelperUnits.h"

#include "HelperInstall.h"
#include "NoFollow.h"
#include "UpdaterToolProtocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quilvex::updater {
namespace fs = std::filesystem;

fs::path HelperInstallPaths::socketUnit() const { return unitDir / (std::string(kHelperLabel) + ".socket"); }
fs::path HelperInstallPaths::serviceUnit() const { return unitDir / (std::string(kHelperLabel) + ".service"); }
fs::path HelperInstallPaths::enabledLink() const {
    return (enableDir.empty() ? unitDir : enableDir) / "sockets.target.wants" / (std::string(kHelperLabel) + ".socket");
}
fs::path HelperInstallPaths::program() const { return programDir / kHelperLabel; }

HelperInstallPaths packagedHelperPaths(const fs::path& bundle) {
    HelperInstallPaths paths;
    paths.unitDir = "/lib/systemd/system";
    paths.enableDir = "/etc/systemd/system";
    paths.programDir = bundle / "Contents" / "MacOS";
    return paths;
}

std::string systemdQuoted(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

std::string socketUnitText(const HelperInstallPaths& paths) {
    // Any local user may connect: the helper checks every caller itself.
    return "[Unit]\nDescription=Quilvex update helper socket\n\n"
           "[Socket]\nListenStream=" + paths.socketPath + "\nSocketMode=0666\n\n"
           "[Install]\nWantedBy=sockets.target\n";
}

std::string serviceUnitText(const HelperInstallPaths& paths, const fs::path& bundle) {
    return "[Unit]\nDescription=Quilvex update helper\nRequires=" + std::string(kHelperLabel) + ".socket\n\n"
           "[Service]\nExecStart=" + systemdQuoted(paths.program().string()) + " --bundle " +
           systemdQuoted(bundle.string()) + "\n";
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string();
}

bool writeText(const fs::path& p, const std::string& text) {
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::permissions(tmp, fs::perms(0644), ec);
    fs::rename(tmp, p, ec);
    return !ec;
}

bool helperUnitsInstalled(const HelperInstallPaths& paths, const fs::path& bundle) {
    std::error_code ec;
    if (!fs::exists(paths.program(), ec) || !fs::exists(paths.enabledLink(), ec)) return false;
    return readAll(paths.socketUnit()) == socketUnitText(paths) &&
           readAll(paths.serviceUnit()) == serviceUnitText(paths, bundle);
}

InstallResult installHelperUnits(const HelperInstallPaths& paths, const fs::path& bundle,
                                 const fs::path& helperProgram) {
    // A line break in the path would add lines of its own to the unit.
    if (privileged::hasControlCharacter(bundle.string()) || privileged::hasControlCharacter(paths.socketPath))
        return {false, "the bundle path holds control characters"};
    // What runs as root is copied only from where only root could have changed it.
    if (!privileged::rootOwnedPath(helperProgram))
        return {false, "the helper program is not in a root-owned folder: " + helperProgram.string()};
    std::error_code ec;
    fs::create_directories(paths.programDir, ec);
    if (ec) return {false, "cannot create " + paths.programDir.string()};
    fs::path staged = paths.program();
    staged += ".new";
    fs::remove(staged, ec);
    if (!fs::copy_file(helperProgram, staged, ec) || ec) return {false, "cannot copy the helper program"};
    if (::chown(staged.c_str(), 0, 0) != 0 || ::chmod(staged.c_str(), 0755) != 0) {
        fs::remove(staged, ec);
        return {false, "cannot give the helper program to root"};
    }
    fs::rename(staged, paths.program(), ec);
    if (ec) return {false, "cannot place the helper program"};
    fs::create_directories(paths.enabledLink().parent_path(), ec);
    if (!writeText(paths.socketUnit(), socketUnitText(paths)) ||
        !writeText(paths.serviceUnit(), serviceUnitText(paths, bundle)))
        return {false, "cannot write the units in " + paths.unitDir.string()};
    fs::remove(paths.enabledLink(), ec);
    fs::create_symlink(paths.socketUnit(), paths.enabledLink(), ec);
    if (ec) return {false, "cannot enable the socket unit"};
    // A running systemd picks the units up now; otherwise they start with it.
    if (auto error = privileged::startSocketUnit(std::string(kHelperLabel) + ".socket"); !error.empty()) return {false, error};
    return {true, {}};
}

}  // namespace quilvex::updater

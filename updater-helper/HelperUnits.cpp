#include "HelperUnits.h"

#include "UpdaterToolProtocol.h"

namespace quilvex::updater {
namespace fs = std::filesystem;

HelperInstallPaths::HelperInstallPaths() {
    label = kHelperLabel;
    socketPath = kHelperSocketPath;
}

HelperInstallPaths packagedHelperPaths(const fs::path& bundle) {
    HelperInstallPaths paths;
    privileged::usePackagedLayout(paths, bundle);
    return paths;
}

std::string socketUnitText(const HelperInstallPaths& paths) {
    return privileged::socketUnitText(paths, "Quilvex update helper socket");
}

std::string serviceUnitText(const HelperInstallPaths& paths, const fs::path& bundle) {
    return "[Unit]\nDescription=Quilvex update helper\nRequires=" + paths.label + ".socket\n\n"
           "[Service]\nExecStart=" + privileged::systemdQuoted(paths.program().string()) + " --bundle " +
           privileged::systemdQuoted(bundle.string()) +
           "\n"
           // Confinement as far as replacing a bundle wherever its owner keeps it allows: the
           // file work keeps owners and modes and drops to the caller (chown, fowner, set-id),
           // finds and ends the caller's running copies (kill, and ptrace to read their
           // executables), and reaches into closed folders (dac). Only local sockets: the new
           // version is started through the caller's own service manager.
           "CapabilityBoundingSet=CAP_CHOWN CAP_FOWNER CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_SETUID CAP_SETGID "
           "CAP_KILL CAP_SYS_PTRACE\n"
           "AmbientCapabilities=\n"
           "ProtectSystem=full\n"
           "PrivateTmp=yes\nPrivateDevices=yes\nPrivateMounts=yes\nPrivateNetwork=yes\nIPAddressDeny=any\n"
           "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n"
           "RestrictAddressFamilies=AF_UNIX\n"
           "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\n"
           "SystemCallArchitectures=native\nSystemCallFilter=@system-service\nSystemCallErrorNumber=EPERM\n"
           "KeyringMode=private\n";
}

namespace {
privileged::HelperUnits unitsFor(const HelperInstallPaths& paths, const fs::path& bundle) {
    return {socketUnitText(paths), serviceUnitText(paths, bundle)};
}
}  // namespace

bool helperUnitsInstalled(const HelperInstallPaths& paths, const fs::path& bundle) {
    return privileged::helperInstalled(paths, unitsFor(paths, bundle));
}

privileged::InstallResult installHelperUnits(const HelperInstallPaths& paths, const fs::path& bundle,
                                             const fs::path& helperProgram) {
    return privileged::installHelper(paths, bundle, unitsFor(paths, bundle), helperProgram);
}

}  // namespace quilvex::updater

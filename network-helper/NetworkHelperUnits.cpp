#include "NetworkHelperUnits.h"

#include "NetworkHelperProtocol.h"

#ifndef QUILVEX_PROVIDER_NAME
#define QUILVEX_PROVIDER_NAME "com.dravenholt.quilvex.packetTunnelSE"
#endif

namespace quilvex::nethelper {
namespace fs = std::filesystem;

NetworkHelperInstallPaths::NetworkHelperInstallPaths() {
    label = kNetworkHelperLabel;
    socketPath = kNetworkHelperSocketPath;
}

NetworkHelperInstallPaths packagedNetworkHelperPaths(const fs::path& bundle) {
    NetworkHelperInstallPaths paths;
    privileged::usePackagedLayout(paths, bundle);
    return paths;
}

fs::path providerProgramOf(const fs::path& bundle) {
    const std::string name = QUILVEX_PROVIDER_NAME;
    return bundle / "Contents/Library/SystemExtensions" / (name + ".systemextension") / "Contents/MacOS" / name;
}

std::string networkHelperInstallCommand(const fs::path& bundle) {
    return privileged::installCommand(NetworkHelperInstallPaths{}, bundle, "quilvex");
}

std::string socketUnitText(const NetworkHelperInstallPaths& paths) {
    return privileged::socketUnitText(paths, "Quilvex network helper socket");
}

std::string serviceUnitText(const NetworkHelperInstallPaths& paths, const fs::path& bundle) {
    const std::string program = privileged::systemdQuoted(paths.program().string());
    return "[Unit]\nDescription=Quilvex network helper\nRequires=" + paths.label + ".socket\n\n"
           "[Service]\nExecStart=" + program + " --bundle " + privileged::systemdQuoted(bundle.string()) +
           "\n"
           // Whatever ended the helper, a tunnel it recorded is undone before the next start,
           // and a helper that failed comes back for the next connection.
           "ExecStopPost=" + program + " --undo\n"
           "Restart=on-failure\n"
           // The record outlives a restart; the undo needs it.
           "RuntimeDirectory=quilvex-network\nRuntimeDirectoryMode=0700\nRuntimeDirectoryPreserve=yes\n"
           // Confinement: what the helper's work needs and nothing more. The TUN device, routes,
           // rules and nftables want CAP_NET_ADMIN; reading the caller's executable another
           // user's process CAP_SYS_PTRACE; finding the provider inside a user's closed home
           // folder CAP_DAC_READ_SEARCH. The resolver fallback replaces /etc/resolv.conf, and
           // resolvconf (Debian's and openresolv) writes its records and output under /run.
           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_SYS_PTRACE CAP_DAC_READ_SEARCH\n"
           "AmbientCapabilities=\n"
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\nReadWritePaths=/etc -/run/resolvconf\nPrivateMounts=yes\n"
           "ProtectHome=read-only\n"
           "PrivateTmp=yes\n"
           "DevicePolicy=closed\nDeviceAllow=/dev/net/tun rw\n"
           "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n"
           "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
           "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\n"
           "LockPersonality=yes\nMemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\nSystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n"
           "KeyringMode=private\nRemoveIPC=yes\nUMask=0077\n";
}

namespace {
privileged::HelperUnits unitsFor(const NetworkHelperInstallPaths& paths, const fs::path& bundle) {
    return {socketUnitText(paths), serviceUnitText(paths, bundle)};
}
}  // namespace

bool networkHelperInstalled(const NetworkHelperInstallPaths& paths, const fs::path& bundle) {
    return privileged::helperInstalled(paths, unitsFor(paths, bundle));
}

bool networkHelperInstalledForBundle(const fs::path& bundle) {
    return networkHelperInstalled({}, bundle) || networkHelperInstalled(packagedNetworkHelperPaths(bundle), bundle);
}

privileged::InstallResult installNetworkHelper(const NetworkHelperInstallPaths& paths, const fs::path& bundle,
                                               const fs::path& helperProgram) {
    return privileged::installHelper(paths, bundle, unitsFor(paths, bundle), helperProgram);
}

}  // namespace quilvex::nethelper

// quilvex-demo-service: the service the client talks to, on loopback, for development,
// demonstrations and end-to-end tests. Prints the deployment file and its URLs, then serves
// until SIGINT or SIGTERM (or until its parent exits, with --exit-with-parent).
#include "DemoPeer.h"
#include "DemoService.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

using namespace quilvex::demo;

// Printed to stderr with status 2 after a bad argument, and to stdout with status 0 for --help.
constexpr const char* kUsage =
    "usage: quilvex-demo-service [--state DIR] [--bundle DIR] [--site-port N] [--services-port N]\n"
    "                            [--doh-port N] [--admin-port N] [--fault TARGET=MODE]...\n"
    "                            [--publish-alternate] [--no-tunnel-peer] [--quilvexctl PROGRAM]\n"
    "                            [--tunnel-peer-elsewhere] [--apt-repository] [--exit-with-parent]\n"
    "       quilvex-demo-service --tunnel-peer-only [--state DIR] [--quilvexctl PROGRAM] [--exit-with-parent]\n"
    "  --state DIR          keeps the CA, certificates, secrets and the deployment file\n"
    "                       (default: $XDG_STATE_HOME/quilvex-demo or ~/.local/state/quilvex-demo)\n"
    "  --bundle DIR         the built quilvex.app the release archive is made from\n"
    "  --site-port N        the site's port (default 443, or one the system chooses when 443\n"
    "                       cannot be bound); 0 for any\n"
    "  --fault TARGET=MODE  site=refuse|stall|cf1016, doh=refuse|stall, services=refuse|stall\n"
    "  --publish-alternate  /api/config hands out the alternate host\n"
    "  --no-tunnel-peer     no tunnel peer, even with the right to run one (root)\n"
    "  --quilvexctl PROGRAM the quilvexctl whose `tunnel serve` is the peer (default: the bundle's)\n"
    "  --tunnel-peer-elsewhere  the peer runs in its own process (--tunnel-peer-only, as root)\n"
    "  --tunnel-peer-only   runs only the tunnel peer, for the service of the same state folder\n"
    "  --apt-repository     publishes the bundle's Debian package in the apt repository at start\n"
    "                       (POST /admin/apt/publish publishes a newer one)\n";

// Rejects an empty text, trailing characters ("8443x"), negatives and values above 65535. "0" is
// accepted, meaning any port.
bool parsePort(const char* text, std::uint16_t& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535) return false;
    out = std::uint16_t(v);
    return true;
}

// XDG_STATE_HOME is used when set and non-empty. Otherwise HOME/.local/state is used, and /tmp
// stands in for HOME when HOME is unset or empty.
std::filesystem::path defaultStateDir() {
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) return std::filesystem::path(s) / "quilvex-demo";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".local/state/quilvex-demo";
}

// The tunnel peer alone, for a service started by an ordinary user (scripts/run.sh): the keys
// come from the state folder that service made.
int servePeerOnly(const DemoOptions& options, const sigset_t& signals) {
    // Loading the secrets and starting the peer may both throw. Either way `why` holds the reason
    // and the exit status is 1. The "ready" line comes last and is flushed, so a reader of stdout
    // can wait for it.
    std::unique_ptr<DemoPeer> peer;
    std::string why;
    try {
        auto secrets = DemoSecrets::loadOrCreate(options.stateDir);
        DemoNames names;
        peer = DemoPeer::start({options.quilvexctl, secrets.tunnelServerKey, secrets.tunnelClientKeys, names.domain,
                                names.endpointName()},
                               why);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!peer) {
        std::cerr << "quilvex-demo-service: the tunnel peer does not run: " << why << "\n";
        return 1;
    }
    std::cout << "tunnel-peer " << peer->endpointAddress() << ":" << kTunnelPort << "\n"
              << "tunnel-address " << peer->tunnelAddress() << "\nready" << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    peer->stop();
    return 0;
}

int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    DemoOptions options;
    options.stateDir = defaultStateDir();
    options.bundleDir = QUILVEX_APP_DIR;
    options.tunnelPeer = true;
    options.quilvexctl = QUILVEX_APP_DIR "/Contents/MacOS/quilvexctl";
    options.aptScript = QUILVEX_DEMO_SOURCE_DIR "/publish-apt.sh";
    std::vector<std::pair<std::string, std::string>> faults;
    bool publishAlternate = false, exitWithParent = false, peerOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Consumes the value only when it parses. Since i is at least 1, ++i is never zero, so
        // success returns true. A missing or invalid value leads to usage() and status 2.
        auto port = [&](std::uint16_t& out) { return value && parsePort(value, out) && ++i; };
        if (arg == "--state" && value) {
            options.stateDir = value;
            ++i;
        } else if (arg == "--bundle" && value) {
            options.bundleDir = value;
            ++i;
        } else if (arg == "--site-port") {
            if (!port(options.sitePort)) return usage();
            // An explicit site port turns off the fallback to a system-chosen port when 443 cannot
            // be bound.
            options.sitePortFallback = false;
        } else if (arg == "--services-port") {
            if (!port(options.servicesPort)) return usage();
        } else if (arg == "--doh-port") {
            if (!port(options.dohPort)) return usage();
        } else if (arg == "--admin-port") {
            if (!port(options.adminPort)) return usage();
        } else if (arg == "--fault" && value) {
            std::string f = value;
            auto eq = f.find('=');
            if (eq == std::string::npos) return usage();
            // Splits at the first '=', so "site=stall" gives target "site" and mode "stall". Both
            // parts are checked only after the service has started.
            faults.emplace_back(f.substr(0, eq), f.substr(eq + 1));
            ++i;
        } else if (arg == "--quilvexctl" && value) {
            options.quilvexctl = value;
            ++i;
        } else if (arg == "--tunnel-peer-elsewhere") {
            options.tunnelPeerElsewhere = true;
        } else if (arg == "--tunnel-peer-only") {
            peerOnly = true;
        } else if (arg == "--no-tunnel-peer") {
            options.tunnelPeer = false;
        } else if (arg == "--apt-repository") {
            options.aptRepository = true;
        } else if (arg == "--publish-alternate") {
            publishAlternate = true;
        } else if (arg == "--exit-with-parent") {
            exitWithParent = true;
        } else if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else {
            return usage();
        }
    }
    if (exitWithParent) {
        // The kernel sends SIGTERM when the parent dies. A parent that died before this call is
        // caught by the check that the process has been reparented to pid 1.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1) return 0;  // the parent is already gone
    }

    // SIGINT and SIGTERM are taken by sigwait below; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads started later inherit this mask, so SIGINT and SIGTERM stay pending for sigwait
    // instead of ending the process through their default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // This path uses only the state folder and quilvexctl; the port, fault and apt options are
    // ignored.
    if (peerOnly) return servePeerOnly(options, signals);

    std::unique_ptr<DemoService> service;
    try {
        service = DemoService::start(options, quilvex::SystemClock::shared());
    } catch (const std::exception& e) {
        std::cerr << "quilvex-demo-service: " << e.what() << "\n";
        return 1;
    }
    // An unknown target, or a mode setFault refuses, exits with status 2. The unique_ptr then
    // destroys the running service.
    for (const auto& [target, mode] : faults) {
        auto t = faultTargetFromText(target);
        if (!t || !service->setFault(*t, mode)) {
            std::cerr << "quilvex-demo-service: no fault " << target << "=" << mode << "\n";
            return usage();
        }
    }
    service->controls().publishAlternateHost = publishAlternate;

    const auto& e = service->endpoints();
    // Only a warning; the service keeps running on the other port.
    if (e.sitePort != 443)
        std::cerr << "quilvex-demo-service: the site is on port " << e.sitePort
                  << ", not 443: the client's proxy reaches it (the deployment file says so), its direct "
                     "requests to the service host do not\n";
    // One "key value" line per item. "ready" is always the last line and is flushed with endl, so
    // a script can read until it.
    std::cout << "deployment " << e.deploymentFile.string() << "\n"
              << "site " << e.siteURL << "\n"
              << "config " << e.configURL << "\n"
              << "doh " << e.dohURL << "\n"
              << "latest-info " << e.latestInfoURL << " (offers " << e.offeredVersion << ")\n"
              << "admin " << e.adminURL << "\n"
              << "apt " << e.aptURL << " (" << (e.aptVersion.empty() ? "nothing published" : "publishes " + e.aptVersion)
              << ")\n"
              << "ca " << e.caCert.string() << "\n"
              << "login demo, password in " << e.passwordFile.string() << "\n"
              << "faults " << service->faults() << "\n";
    // A running peer prints its address. A wanted peer that did not start prints the reason. With
    // --no-tunnel-peer, nothing is printed.
    if (!e.tunnelPeer.empty())
        std::cout << "tunnel-peer " << e.tunnelPeer << "\n"
                  << "tunnel-address " << e.tunnelAddress << " (ping it and ask it for DNS once connected)\n";
    else if (options.tunnelPeer)
        std::cout << "tunnel-peer not running: " << e.tunnelPeerWhyNot << "\n";
    std::cout
              << "ready" << std::endl;

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives, then stops the service and exits with 0.
    sigwait(&signals, &received);
    service->stop();
    return 0;
}

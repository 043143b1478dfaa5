// quilvexctl proxy: runs the local HTTPS proxy in the foreground.
#include "Command.h"

#include "network/proxy/LocalHTTPSProxy.h"
#include "platform/Deployment.h"
#include "platform/ProcessState.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>

namespace quilvexctl {
namespace {

// strtol in base 10. Empty text or any trailing character is refused, so "8080x" stops at 'x'.
// Values below 0 or above 65535 are refused too, including an out-of-range result clamped by
// strtol. As with strtol, leading blanks and '+' are accepted. It also parses --threads and
// --pool-size.
bool parsePort(const std::string& text, std::uint16_t& out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

int serve(const Args& args) {
    // These options take values; the last three names are bare flags.
    Options opts(args, {"--service-host", "--allow", "--cached-ip", "--ca-file", "--port", "--listen-port", "--threads",
                  "--pool-size"},
                 {"--vpn-up", "--no-session-resumption", "--no-origin-reuse"});
    const std::string* host = opts.value("--service-host");
    // --service-host is required and must not be empty.
    if (!opts.ok || !opts.positional.empty() || !host || host->empty()) return usageError("proxy");

    quilvex::Deployment deployment;
    try {
        // QUILVEX_DEPLOYMENT, when set, supplies further allowed hosts and trust anchors.
        deployment = quilvex::Deployment::fromArgsAndEnvironment(0, nullptr);
    } catch (const std::exception& e) {
        std::cerr << "quilvexctl proxy: " << e.what() << "\n";
        return 1;
    }
    auto settings = quilvex::ProxySettings::fromDeployment(deployment);
    auto allow = opts.all("--allow");
    // --allow patterns are inserted ahead of the deployment's, in the order given.
    settings.allowPatterns.insert(settings.allowPatterns.begin(), allow.begin(), allow.end());
    // Each --ca-file is added after the deployment's origin CA files.
    for (auto& file : opts.all("--ca-file")) settings.originCAFiles.push_back(file);
    // Parsed straight into settings. 0 passes parsePort, so it is accepted for both ports.
    if (auto* p = opts.value("--port"); p && !parsePort(*p, settings.originPort)) return usageError("proxy");
    if (auto* p = opts.value("--listen-port"); p && !parsePort(*p, settings.listenPort)) return usageError("proxy");
    if (auto* t = opts.value("--threads")) {
        std::uint16_t n = 0;
        // The thread count must be from 1 to 256.
        if (!parsePort(*t, n) || n == 0 || n > 256) return usageError("proxy");
        settings.threads = n;
    }

    if (auto* n = opts.value("--pool-size")) {
        std::uint16_t size = 0;
        // One value sets all three limits. For example, --pool-size 4 keeps 4 per route and 4 in
        // all, and the ceiling is also 4.
        if (!parsePort(*n, size) || size == 0 || size > 4096) return usageError("proxy");
        settings.pooledPerRoute = size;
        settings.pooledTotal = size;
        settings.pooledCeiling = size;
    }
    if (opts.flag("--no-session-resumption")) settings.sessionResumption = false;
    if (opts.flag("--no-origin-reuse")) {
        // A new origin connection, and a new preflight, for every request.
        settings.reuseOriginConnections = false;
        // A zero verdict time means no preflight verdict is kept between requests.
        settings.preflightVerdictTime = std::chrono::milliseconds(0);
    }

    // The proxy reads the service host, cached IP and VPN flag from this shared state, so they are
    // stored before it is constructed.
    auto& state = quilvex::ProcessState::shared();
    state.currentServiceHost.store(*host);
    if (auto* ip = opts.value("--cached-ip")) state.cachedIP.store(*ip);
    // The flag is stored explicitly, so it is off unless --vpn-up is given.
    state.vpnFlag.store(opts.flag("--vpn-up"));

    // SIGINT and SIGTERM are taken by sigwait below; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // settings is moved in and not used again.
    quilvex::LocalHTTPSProxy proxy(state, std::move(settings));
    if (auto error = proxy.startProxyServer()) {
        std::cerr << "quilvexctl proxy: " << error->message << "\n";
        return 1;
    }
    // Printed only after a successful start, with the port actually bound. This matters when the
    // system chose the port.
    std::cout << "listening 127.0.0.1:" << proxy.port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    // The handshake counts are read before stop.
    auto handshakes = proxy.originHandshakes();
    proxy.stop();
    // sigwait only returns one of the two blocked signals, so anything other than SIGINT is
    // SIGTERM.
    std::cerr << "quilvexctl proxy: stopped (" << (received == SIGINT ? "SIGINT" : "SIGTERM") << "); origin TLS handshakes "
              << handshakes.total << ", resumed " << handshakes.resumed << "\n";
    return 0;
}

// "serve" is the only subcommand. Its own options follow it.
int proxyMain(const Args& args) {
    if (args.empty()) return usageError("proxy");
    if (args[0] == "serve") return serve(Args(args.begin() + 1, args.end()));
    return usageError("proxy");
}

}  // namespace

// Registers the group at static initialisation, before main() dispatches.
QUILVEXCTL_GROUP("proxy",
                 "quilvexctl proxy serve --service-host HOST [--allow PATTERN]... [--cached-ip IP] [--vpn-up]\n"
                 "                       [--ca-file FILE]... [--port N] [--listen-port N] [--threads N]\n"
                 "                       [--no-session-resumption] [--no-origin-reuse] [--pool-size N]\n"
                 "    Serves the local HTTPS proxy on 127.0.0.1 until SIGINT or SIGTERM; prints\n"
                 "    \"listening 127.0.0.1:PORT\" first. --port: the origins' HTTPS port (443);\n"
                 "    --listen-port: the proxy's own port (default: chosen by the system);\n"
                 "    --no-origin-reuse: a new origin connection and preflight for every request;\n"
                 "    --pool-size: idle origin connections kept, per route and in all, however busy (default:\n"
                 "                 8 per route and 32 in all, up to 128 while demand keeps them in use).",
                 proxyMain);

}  // namespace quilvexctl

// quilvexctl tunnel: the user's tunnels on the same VPN layer, secret store and provider IPC
// as the client. Errors print the alert the client would show.
#include "Command.h"
#include "TunnelServe.h"
#include "ConfigFile.h"

#include "NetworkHelperUnits.h"
#include "platform/Bundle.h"
#include "platform/LibsecretSecretStore.h"
#include "platform/LinuxVpnService.h"
#include "platform/Platform.h"
#include "platform/ProviderStatusFile.h"
#include "platform/TunnelStatsFile.h"
#include "tunnel-config/text/ConfigText.h"
#include "tunnel-management/TunnelsManager.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace {

using namespace quilvex;

// Runs on the main queue; `done` ends the tool with an exit status (first call wins).
struct Context : TunnelsManagerActivationDelegate, std::enable_shared_from_this<Context> {
    // The queues whose main loop `runMain` drives; `done` stops that loop so `tunnelMain` can read
    // `status` and tear down.
    std::shared_ptr<AsioQueues> queues;
    std::shared_ptr<TunnelEnvironment> env;
    std::shared_ptr<TunnelsManager> manager;
    // The one tunnel this run acts on; delegate callbacks and observations for any other tunnel
    // are ignored by comparing against it.
    std::shared_ptr<TunnelContainer> watched;
    // Keeps the status observer registered for as long as it is held; it is reset after the main
    // loop returns.
    ObservationToken observation;
    std::function<void()> tick;  // cleared at the end: it holds the context
    // Stays 1 unless `done` sets another code, so a loop stopped any other way still exits with
    // failure.
    int status = 1;
    bool finished = false;

    // Every outcome (delegate callback, status check, poll or timeout) funnels here; only the
    // first one counts, so a timeout firing after success cannot overwrite an exit status of 0.
    void done(int code) {
        if (finished) return;
        finished = true;
        status = code;
        queues->stopMain();
    }
    // Prints the alert as "title: message" on standard error and ends the run, with failure by
    // default.
    void alert(const AlertText& text, int code = 1) {
        std::cerr << text.title << ": " << text.message << '\n';
        done(code);
    }
    // Start's outcome arrives here rather than through `check`; the delegate is installed only for
    // the start command.
    void activationAttemptFailed(const std::shared_ptr<TunnelContainer>& t, const ActivationAttemptError& e) override {
        if (t == watched) alert(e.alertText(*env->bundle));
    }
    // Prints the active status name and ends with 0, the only way a start succeeds.
    void activationSucceeded(const std::shared_ptr<TunnelContainer>& t) override {
        if (t != watched) return;
        std::cout << statusName(TunnelStatus::active) << '\n';
        done(0);
    }
    void activationFailed(const std::shared_ptr<TunnelContainer>& t, const ActivationFailure& f) override {
        if (t == watched) alert(f.alertText(*env->bundle));
    }
};


// Accepts only a whole non-negative decimal number: "250" gives 250, while "25x" (parsing stops at
// x), "-5", "" and values too large for long all give nullopt.
std::optional<long> parseMillis(const std::string& text) {
    long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

// The figures the provider publishes beside its status: "last handshake: 12 s ago" (or "no
// handshake yet") and the bytes moved. Nothing when the tunnel is not running.
void printStats(const TunnelContainer& tunnel) {
    const auto& provider = tunnel.tunnelProvider();
    // With no provider or an empty identifier there is no stats file to look up, so nothing is
    // printed.
    if (!provider || provider->identifier().empty()) return;
    auto stats = readTunnelStats(providerStatusDir(), provider->identifier());
    // No stats published for this provider: print nothing rather than zeros.
    if (!stats) return;
    if (stats->lastHandshake) {
        auto age = handshakeAge(*stats->lastHandshake, std::chrono::system_clock::now());
        // Any unit other than seconds or minutes is shown as "h".
        const char* unit = age.unit == HandshakeAge::Unit::seconds ? "s" : age.unit == HandshakeAge::Unit::minutes ? "min" : "h";
        std::cout << "last handshake: " << age.count << ' ' << unit << " ago\n";
    } else {
        std::cout << "last handshake: no handshake yet\n";
    }
    std::cout << "bytes sent: " << stats->bytesSent << "\nbytes received: " << stats->bytesReceived << '\n';
    // An empty DNS string is reported as DNS left unchanged.
    std::cout << "DNS: " << (stats->dns.empty() ? std::string("left as it was (the tunnel names no DNS server)") : stats->dns)
              << '\n';
}

// The network helper's registration, in the states of the platform's daemon registration.
int helperStatus() {
    // Without a bundle there is no root to check against: the only case that returns 1.
    auto bundle = Bundle::main();
    if (!bundle) {
        std::cerr << "error: not inside an application bundle\n";
        return 1;
    }
    if (nethelper::networkHelperInstalledForBundle(bundle->root())) {
        std::cout << "installed\n";
        return 0;
    }
    // Not installed: as root it prints "not registered"; any other user gets "requires approval"
    // plus the install command for this bundle. Both return 0.
    if (::geteuid() == 0) {
        std::cout << "not registered\n";
    } else {
        std::cout << "requires approval\n"
                  << "install it with: " << nethelper::networkHelperInstallCommand(bundle->root()) << '\n';
    }
    return 0;
}

int tunnelMain(const quilvexctl::Args& args) {
    // A bare "tunnel" with no subcommand is a usage error.
    if (args.empty()) return quilvexctl::usageError("tunnel");
    const std::string& command = args[0];
    // "serve" gets the remaining arguments unparsed, before the option set below applies.
    if (command == "serve") return quilvexctl::tunnelServe(quilvexctl::Args(args.begin() + 1, args.end()));
    if (command == "helper") {
        // Only the exact form "helper status" is accepted.
        if (args.size() != 2 || args[1] != "status") return quilvexctl::usageError("tunnel");
        return helperStatus();
    }
    // --name, --wait and --timeout-ms take values; --verbose is a plain flag.
    quilvexctl::Options options(quilvexctl::Args(args.begin() + 1, args.end()), {"--name", "--wait", "--timeout-ms"},
                                {"--verbose"});
    const auto& pos = options.positional;
    bool verbose = options.flag("--verbose");
    // --verbose is allowed only with status. list takes nothing; add takes FILE and optionally
    // --name; start and stop take NAME and no options; status takes NAME, no --name, and --wait
    // and --timeout-ms either together or not at all, so "status vpn --wait active" alone is
    // rejected.
    bool valid = options.ok && (command == "status" || !verbose) &&
                 ((command == "list" && pos.empty() && options.values.empty()) ||
                                (command == "add" && pos.size() == 1 && !options.value("--wait") && !options.value("--timeout-ms")) ||
                                ((command == "start" || command == "stop") && pos.size() == 1 && options.values.empty()) ||
                                (command == "status" && pos.size() == 1 && !options.value("--name") &&
                                 (options.value("--wait") != nullptr) == (options.value("--timeout-ms") != nullptr)));
    std::optional<TunnelStatus> waitFor;
    std::optional<long> timeoutMs;
    // An unknown status name or a non-numeric timeout turns the command into a usage error before
    // any platform is set up.
    if (valid && command == "status" && options.value("--wait")) {
        waitFor = statusFromName(*options.value("--wait"));
        timeoutMs = parseMillis(*options.value("--timeout-ms"));
        valid = waitFor && timeoutMs;
    }
    if (!valid) return quilvexctl::usageError("tunnel");

    // Read before anything starts, so a bad file never leaves a half-made tunnel.
    std::optional<TunnelConfiguration> configuration;
    if (command == "add") {
        auto text = quilvexctl::readConfigFile(pos[0]);
        if (!text) {
            std::cerr << "error: cannot read " << pos[0] << '\n';
            return 1;
        }
        const std::string* name = options.value("--name");
        // The tunnel name defaults to the file's stem: "/tmp/home.conf" gives "home".
        std::string tunnelName = name ? *name : std::filesystem::path(pos[0]).stem().string();
        try {
            configuration = parseConfigText(*text, tunnelName);
        } catch (const TunnelConfiguration::ParseError& e) {
            std::cerr << "error: " << e.description() << '\n';
            return 1;
        }
    }

    // Shared ownership lets the queued callbacks keep the context alive after this function's
    // locals are gone.
    auto ctx = std::make_shared<Context>();
    ctx->queues = std::make_shared<AsioQueues>(2);
    Platform platform = Platform::forBundle(Bundle::main(), ctx->queues, Deployment::builtIn());
    auto vpn = LinuxVpnService::create(LinuxVpnService::pathsFor(*platform.bundle, platform.locations),
                                       platform.queues->main(), platform.notifications, platform.random);
    // The tunnel environment joins the platform, the Linux VPN service and the libsecret store.
    ctx->env = TunnelEnvironment::make(platform, vpn, LibsecretSecretStore::shared());
    auto main = platform.queues->main();

    // Listing and a status are looks: they leave every stored configuration and secret as they
    // found them. A tidying load here would also race the client: an item the client has just
    // stored, before its configuration refers to it, would look unreferenced and be removed.
    auto mode = command == "list" || command == "status" ? TunnelsManager::LoadMode::readOnly
                                                         : TunnelsManager::LoadMode::tidyUp;
    // Everything is captured by value because this runs later on the main queue; `name` is empty
    // for list, and for add it is not used.
    main->async([ctx, command, name = pos.empty() ? std::string() : pos[0], configuration, waitFor, timeoutMs, main,
                 verbose, mode] {
        TunnelsManager::load(ctx->env, [=](TunnelsManager::LoadResult result) {
            // A failed load ends the run with the manager error's alert.
            if (auto* error = std::get_if<TunnelsManagerError>(&result)) return ctx->alert(error->alertText(*ctx->env->bundle));
            ctx->manager = std::get<std::shared_ptr<TunnelsManager>>(result);
            auto& m = *ctx->manager;
            if (command == "list") {
                // One line per tunnel: name, tab, status name.
                for (const auto& t : m.tunnels()) std::cout << t->name() << '\t' << statusName(t->status()) << '\n';
                return ctx->done(0);
            }
            if (command == "add") {
                // The added tunnel is created with on-demand activation off; returning here keeps
                // the start/stop/status path from running for add.
                return m.addTunnel(*configuration, ActivateOnDemandOption::off(), [ctx](TunnelsManager::AddResult r) {
                    if (auto* e = std::get_if<TunnelsManagerError>(&r)) return ctx->alert(e->alertText(*ctx->env->bundle));
                    std::cout << std::get<std::shared_ptr<TunnelContainer>>(r)->name() << '\n';
                    ctx->done(0);
                });
            }
            // start, stop and status all need an existing tunnel with this name; otherwise exit 1.
            ctx->watched = m.tunnelNamed(name);
            if (!ctx->watched) {
                std::cerr << "error: no tunnel named " << name << '\n';
                return ctx->done(1);
            }
            auto t = ctx->watched;
            // Without --timeout-ms, start and stop wait up to 30000 ms.
            long limit = timeoutMs.value_or(30000);
            // Ends the run when stop reaches inactive or status reaches the awaited status; for
            // start it never matches, so start ends only through the delegate or the timeout.
            auto check = [ctx, t, command, waitFor, verbose] {
                if (command == "stop" && t->status() == TunnelStatus::inactive) {
                    std::cout << statusName(t->status()) << '\n';
                    ctx->done(0);
                } else if (command == "status" && waitFor && t->status() == *waitFor) {
                    std::cout << statusName(t->status()) << '\n';
                    if (verbose) printStats(*t);
                    ctx->done(0);
                }
            };
            // Registered before deactivation or activation begins, so the status changes they
            // cause reach `check`.
            ctx->observation = t->observe([check](const TunnelContainer&) { check(); });
            if (command == "status" && !waitFor) {
                std::cout << statusName(t->status()) << '\n';
                if (verbose) printStats(*t);
                return ctx->done(0);
            }
            if (command == "start") {
                // The context becomes the activation delegate only here, so only start reports
                // through activationSucceeded and the failure callbacks.
                m.setActivationDelegate(ctx);
                m.startActivation(t);
            } else if (command == "stop") {
                t->startDeactivation();
            }
            // Covers a target that is already reached, e.g. stop on an inactive tunnel, or --wait
            // for the current status, which would otherwise wait for a change that never comes.
            check();
            // Notifications are the fast path; a light poll covers one that got lost.
            ctx->tick = [ctx, t, main] {
                if (ctx->finished) return;
                t->syncStatus();
                main->asyncAfter(std::chrono::milliseconds(250), [ctx] {
                    if (ctx->tick) ctx->tick();
                });
            };
            ctx->tick();
            // Fires once at the limit; if nothing ended the run by then, it prints the current
            // status and exits 1.
            main->asyncAfter(std::chrono::milliseconds(limit), [ctx, t] {
                if (ctx->finished) return;
                std::cerr << "error: timed out; the tunnel is " << statusName(t->status()) << '\n';
                ctx->done(1);
            });
        }, mode);
    });
    // Blocks until `done` stops the main queue.
    ctx->queues->runMain();
    int status = ctx->status;
    // Clearing the observation, tick and manager drops the references that point back to the
    // context, breaking the cycle the context → tick → context, before the queues shut down.
    ctx->observation.reset();
    ctx->tick = nullptr;
    ctx->manager.reset();
    ctx->queues->shutdown();
    return status;
}

}  // namespace

// Registers the group's usage text and its entry point.
QUILVEXCTL_GROUP("tunnel",
                 "quilvexctl tunnel list                     the tunnels and their status\n"
                 "quilvexctl tunnel add FILE [--name NAME]    add a tunnel from a tunnel configuration file (name: the file's)\n"
                 "quilvexctl tunnel start NAME               start a tunnel and wait for the outcome\n"
                 "quilvexctl tunnel stop NAME                stop a tunnel and wait until it is down\n"
                 "quilvexctl tunnel helper status            whether the network helper is installed\n"
                 "quilvexctl tunnel status NAME [--wait STATUS --timeout-ms N] [--verbose]\n"
                 "                                           print the status, or wait for one; --verbose adds the\n"
                 "                                           latest handshake, the bytes sent and received, and\n"
                 "                                           which DNS manager has the tunnel's servers\n"
                 "quilvexctl tunnel serve CONF               run a responding peer from a configuration whose peers\n"
                 "                                           are its clients (needs CAP_NET_ADMIN: root or a namespace)",
                 tunnelMain);

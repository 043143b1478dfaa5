// quilvexctl tunnel: the user's tunnels on the same VPN layer, secret store and provider IPC
// as the client. Errors print the alert the client would show.
#include "Command.h"
#include "ConfigFile.h"

#include "platform/LibsecretSecretStore.h"
#include "platform/LinuxVpnService.h"
#include "platform/Platform.h"
#include "tunnel-config/text/ConfigText.h"
#include "tunnel-management/TunnelsManager.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

using namespace quilvex;

// Runs on the main queue; `done` ends the tool with an exit status (first call wins).
struct Context : TunnelsManagerActivationDelegate, std::enable_shared_from_this<Context> {
    std::shared_ptr<AsioQueues> queues;
    std::shared_ptr<TunnelEnvironment> env;
    std::shared_ptr<TunnelsManager> manager;
    std::shared_ptr<TunnelContainer> watched;
    ObservationToken observation;
    std::function<void()> tick;  // cleared at the end: it holds the context
    int status = 1;
    bool finished = false;

    void done(int code) {
        if (finished) return;
        finished = true;
        status = code;
        queues->stopMain();
    }
    void alert(const AlertText& text, int code = 1) {
        std::cerr << text.title << ": " << text.message << '\n';
        done(code);
    }
    void activationAttemptFailed(const std::shared_ptr<TunnelContainer>& t, const ActivationAttemptError& e) override {
        if (t == watched) alert(e.alertText(*env->bundle));
    }
    void activationSucceeded(const std::shared_ptr<TunnelContainer>& t) override {
        if (t != watched) return;
        std::cout << statusName(TunnelStatus::active) << '\n';
        done(0);
    }
    void activationFailed(const std::shared_ptr<TunnelContainer>& t, const ActivationFailure& f) override {
        if (t == watched) alert(f.alertText(*env->bundle));
    }
};


std::optional<long> parseMillis(const std::string& text) {
    long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

int tunnelMain(const quilvexctl::Args& args) {
    if (args.empty()) return quilvexctl::usageError("tunnel");
    const std::string& command = args[0];
    quilvexctl::Options options(quilvexctl::Args(args.begin() + 1, args.end()), {"--name", "--wait", "--timeout-ms"}, {});
    const auto& pos = options.positional;
    bool valid = options.ok && ((command == "list" && pos.empty() && options.values.empty()) ||
                                (command == "add" && pos.size() == 1 && !options.value("--wait") && !options.value("--timeout-ms")) ||
                                ((command == "start" || command == "stop") && pos.size() == 1 && options.values.empty()) ||
                                (command == "status" && pos.size() == 1 && !options.value("--name") &&
                                 (options.value("--wait") != nullptr) == (options.value("--timeout-ms") != nullptr)));
    std::optional<TunnelStatus> waitFor;
    std::optional<long> timeoutMs;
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
        std::string tunnelName = name ? *name : std::filesystem::path(pos[0]).stem().string();
        try {
            configuration = parseConfigText(*text, tunnelName);
        } catch (const TunnelConfiguration::ParseError& e) {
            std::cerr << "error: " << e.description() << '\n';
            return 1;
        }
    }

    auto ctx = std::make_shared<Context>();
    ctx->queues = std::make_shared<AsioQueues>(2);
    Platform platform = Platform::forBundle(Bundle::main(), ctx->queues, Deployment::builtIn());
    auto vpn = LinuxVpnService::create(LinuxVpnService::pathsFor(*platform.bundle, platform.locations),
                                       platform.queues->main(), platform.notifications, platform.random);
    ctx->env = TunnelEnvironment::make(platform, vpn, LibsecretSecretStore::shared());
    auto main = platform.queues->main();

    // Listing is a look: it leaves every stored configuration and secret as it found them.
    auto mode = command == "list" ? TunnelsManager::LoadMode::readOnly : TunnelsManager::LoadMode::tidyUp;
    main->async([ctx, command, name = pos.empty() ? std::string() : pos[0], configuration, waitFor, timeoutMs, main, mode] {
        TunnelsManager::load(ctx->env, [=](TunnelsManager::LoadResult result) {
            if (auto* error = std::get_if<TunnelsManagerError>(&result)) return ctx->alert(error->alertText(*ctx->env->bundle));
            ctx->manager = std::get<std::shared_ptr<TunnelsManager>>(result);
            auto& m = *ctx->manager;
            if (command == "list") {
                for (const auto& t : m.tunnels()) std::cout << t->name() << '\t' << statusName(t->status()) << '\n';
                return ctx->done(0);
            }
            if (command == "add") {
                return m.addTunnel(*configuration, ActivateOnDemandOption::off(), [ctx](TunnelsManager::AddResult r) {
                    if (auto* e = std::get_if<TunnelsManagerError>(&r)) return ctx->alert(e->alertText(*ctx->env->bundle));
                    std::cout << std::get<std::shared_ptr<TunnelContainer>>(r)->name() << '\n';
                    ctx->done(0);
                });
            }
            ctx->watched = m.tunnelNamed(name);
            if (!ctx->watched) {
                std::cerr << "error: no tunnel named " << name << '\n';
                return ctx->done(1);
            }
            auto t = ctx->watched;
            long limit = timeoutMs.value_or(30000);
            auto check = [ctx, t, command, waitFor] {
                if (command == "stop" && t->status() == TunnelStatus::inactive) {
                    std::cout << statusName(t->status()) << '\n';
                    ctx->done(0);
                } else if (command == "status" && waitFor && t->status() == *waitFor) {
                    std::cout << statusName(t->status()) << '\n';
                    ctx->done(0);
                }
            };
            ctx->observation = t->observe([check](const TunnelContainer&) { check(); });
            if (command == "status" && !waitFor) {
                std::cout << statusName(t->status()) << '\n';
                return ctx->done(0);
            }
            if (command == "start") {
                m.setActivationDelegate(ctx);
                m.startActivation(t);
            } else if (command == "stop") {
                t->startDeactivation();
            }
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
            main->asyncAfter(std::chrono::milliseconds(limit), [ctx, t] {
                if (ctx->finished) return;
                std::cerr << "error: timed out; the tunnel is " << statusName(t->status()) << '\n';
                ctx->done(1);
            });
        }, mode);
    });
    ctx->queues->runMain();
    int status = ctx->status;
    ctx->observation.reset();
    ctx->tick = nullptr;
    ctx->manager.reset();
    ctx->queues->shutdown();
    return status;
}

}  // namespace

QUILVEXCTL_GROUP("tunnel",
                 "quilvexctl tunnel list                     the tunnels and their status\n"
                 "quilvexctl tunnel add FILE [--name NAME]    add a tunnel from a wg-quick file (name: the file's)\n"
                 "quilvexctl tunnel start NAME               start a tunnel and wait for the outcome\n"
                 "quilvexctl tunnel stop NAME                stop a tunnel and wait until it is down\n"
                 "quilvexctl tunnel status NAME [--wait STATUS --timeout-ms N]\n"
                 "                                           print the status, or wait for one",
                 tunnelMain);

// quilvexctl page: one script message delivered to the script message bridge of a headless
// client, over the same VPN layer, secret store, local DNS server and deployment as the client,
// with the tracker that turns activation outcomes into the VPN flag. Prints every script the
// bridge evaluates in the page, so the whole connect path can be driven from a shell.
#include "Command.h"

#include "app/TunnelsTracker.h"
#include "diagnostics/NetworkStatus.h"
#include "diagnostics/VpnFlag.h"
#include "network/dns/CurlDohTransport.h"
#include "network/dns/LocalDNSProxy.h"
#include "network/dns/NetworkStatusConnectivity.h"
#include "platform/LibsecretSecretStore.h"
#include "platform/LinuxVpnService.h"
#include "platform/PathMonitor.h"
#include "platform/Platform.h"
#include "tunnel-config/device/DevUUIDManager.h"
#include "web/bridge/ScriptMessageBridge.h"
#include "web/bridge/TunnelConfigText.h"

#include <charconv>
#include <functional>
#include <iostream>

namespace quilvexctl {
namespace {

using namespace quilvex;

// The page: every script the bridge evaluates goes to standard output, one per line.
class PrintingWebView final : public WebView {
public:
    // Navigation is printed like a script, so it appears in the output. The remaining page
    // operations do nothing.
    void load(const WebRequest& r) override { std::cout << "load " << r.url << std::endl; }
    void loadHTMLString(const std::string&, const std::optional<std::string>&) override {}
    void reload() override { std::cout << "reload" << std::endl; }
    void goBack() override {}
    void stopLoading() override {}
    std::optional<std::string> url() const override { return std::nullopt; }
    // Each script completes at once with the JSON result null and no error, so bridge code waiting
    // on a completion goes on.
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override {
        std::cout << script << std::endl;
        if (completion) completion(ScriptResult{"null", std::nullopt});
    }
    // No page runs here: the probe's fetch is not made, and the bridge hears "OK".
    void callAsyncJavaScript(const std::string&, const std::string&, ScriptCompletion completion) override {
        std::cout << "(async page script)" << std::endl;
        // The result is the JSON string "OK", not bare text.
        if (completion) completion(ScriptResult{"\"OK\"", std::nullopt});
    }
    void addUserScript(const UserScript&) override {}
    void removeAllUserScripts() override {}
    void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler>, const std::string&) override {}
    void removeScriptMessageHandler(const std::string&) override {}
    void setNavigationDelegate(std::weak_ptr<NavigationDelegate>) override {}
    void setAllowsLinkPreview(bool) override {}
    void removeWebsiteData(const std::vector<WebsiteDataType>&, std::chrono::system_clock::time_point,
                           std::function<void()> completion) override {
        // Completes at once, so a caller waiting for website data removal is not held up.
        if (completion) completion();
    }
};

// The steps run in this order. First come options and deployment, then process state. The resolver
// and VPN service follow, then the web environment and bridge. Last, the tunnels are loaded on the
// main queue and the message is delivered. runMain blocks until a stopMain call, and the remaining
// objects are then torn down.
int message(const Args& args) {
    Options o(args, {"--deployment", "--wait", "--cookies"}, {});
    if (!o.ok || o.positional.empty() || o.positional.size() > 2) return usageError("page");
    // Without a second positional argument the body is the JSON text null.
    ScriptMessage msg{o.positional[0], o.positional.size() == 2 ? o.positional[1] : "null", std::nullopt};
    int waitMs = 3000;
    if (const std::string* w = o.value("--wait")) {
        // from_chars into int accepts "-5", which the check for waitMs below 0 then refuses. It
        // refuses "+5" and "5s" itself.
        auto [end, ec] = std::from_chars(w->data(), w->data() + w->size(), waitMs);
        if (ec != std::errc() || end != w->data() + w->size() || waitMs < 0) return usageError("page");
    }
    auto loaded = loadDeployment(o, "page");
    // loadDeployment has already printed why, and 2 is returned like a usage error.
    if (!loaded) return 2;
    const Deployment& deployment = *loaded;

    auto queues = std::make_shared<AsioQueues>(2);
    Platform platform = Platform::forBundle(Bundle::main(), queues, deployment);
    ProcessState state;
    // The service host starts as the deployment's. A stored server alias, when one loads, replaces
    // it.
    state.currentServiceHost.store(deployment.serviceHost);
    if (auto alias = DevUUIDManager(platform.groupDefaults).loadServerAlias()) state.currentServiceHost.store(*alias);
    restoreVPNFlag(*platform.standardDefaults, state);
    NetworkStatus network(std::make_shared<NetlinkPathMonitor>(), queues);

    // The client's resolver: its local DNS server on 127.0.0.1 in front of the DoH server.
    dns::LocalDNSProxySettings dnsSettings;
    dnsSettings.probeDomain = deployment.resolverProbeDomain;
    auto resolver = dns::LocalDNSProxy::create(
        *queues, state, platform.random, std::make_shared<dns::NetworkStatusConnectivity>(network, queues->global()),
        std::make_shared<dns::CurlDohTransport>(dns::CurlDohSettings::fromDeployment(deployment)), dnsSettings);
    // Only a tunnel from the page needs a name resolved.
    if (msg.name == "addTunnelConf" && !resolver->startLocalDNS())
        std::cerr << "quilvexctl page: local DNS server did not start\n";

    // The VPN service posts to the main queue, which only runs inside runMain below.
    auto vpn = LinuxVpnService::create(LinuxVpnService::pathsFor(*platform.bundle, platform.locations), queues->main(),
                                       platform.notifications, platform.random);
    auto tunnelEnv = TunnelEnvironment::make(platform, vpn, LibsecretSecretStore::shared());
    // Both are set only in the load callback. The lambdas capture them by reference, which stays
    // valid because this function does not return until runMain has.
    std::shared_ptr<TunnelsManager> manager;
    std::shared_ptr<TunnelsTracker> tracker;

    auto say = [](const std::string& line) { std::cerr << "quilvexctl page: " << line << std::endl; };
    auto env = std::make_shared<WebEnvironment>();
    env->clock = platform.clock;
    env->queues = queues;
    env->state = &state;
    env->networkStatus = &network;
    env->note = say;
    auto cookies = o.value("--cookies") ? std::filesystem::path(*o.value("--cookies"))
                                        : CookieStore::defaultFile(platform.locations.dataDir);
    env->cookies = std::make_shared<CookieStore>(cookies, platform.clock, say);
    env->sharedSession = makeSharedSession(deployment);
    env->settings = WebSettings::fromDeployment(deployment);
    env->devUUID = DevUUIDManager(platform.groupDefaults).devUUID();
    env->bundle = platform.bundle;
    env->standardDefaults = platform.standardDefaults;
    env->groupDefaults = platform.groupDefaults;
    env->presentAlert = [&platform, say](const std::string& title, const std::string& text) {
        say("alert: " + (title.empty() ? "" : platform.bundle->localizedString(title)) + ": " +
            platform.bundle->localizedString(text));
    };
    env->openURL = [say](const std::string& url) { say("would open " + url + " in the browser"); };
    // Gives the current manager, which is null until loading succeeds or when it fails.
    env->tunnelsManager = [&manager] { return manager; };
    // Only the address reaches done. The query's two other results are dropped.
    env->resolveName = [resolver](const std::string& name, std::function<void(std::optional<std::string>)> done) {
        resolver->queryDNS(name, [done = std::move(done)](std::optional<std::string> address, auto, auto) {
            done(std::move(address));
        });
    };
    env->startPostActivationCheck = [say] { say("connection monitor: post-activation check"); };
    env->stopConnectionMonitor = [say] { say("connection monitor: stopped"); };

    auto view = std::make_shared<PrintingWebView>();
    // The factory always hands the bridge this same view.
    auto bridge = std::make_shared<ScriptMessageBridge>(env, [view] { return view; });

    // Polls every 100 ms on the main queue. It captures itself and the locals by reference, which
    // is valid while runMain runs.
    std::function<void()> watchForActive = [&] {
        auto tunnel = manager ? manager->tunnelNamed(kPageTunnelName) : nullptr;
        // A second more for what follows a success (the page update half a second later).
        if (tunnel && tunnel->status() == TunnelStatus::active) {
            queues->main()->asyncAfter(std::chrono::seconds(1), [&] { queues->stopMain(); });
            return;
        }
        queues->main()->asyncAfter(std::chrono::milliseconds(100), watchForActive);
    };
    // Loading, delivery and the stop timer all run on the main queue. Because of this, the message
    // is handled only after the tracker exists, or after loading has failed.
    queues->main()->async([&] {
        TunnelsManager::load(tunnelEnv, [&](TunnelsManager::LoadResult result) {
            // A failed load is only reported. The message is still delivered, with no manager and
            // no tracker.
            if (auto* error = std::get_if<TunnelsManagerError>(&result)) {
                say("tunnels: " + error->alertText(*platform.bundle).message);
            } else {
                manager = std::get<std::shared_ptr<TunnelsManager>>(result);
                TunnelsTrackerHooks hooks;
                hooks.main = queues->main();
                hooks.bundle = platform.bundle;
                hooks.standardDefaults = platform.standardDefaults;
                hooks.state = &state;
                hooks.presentAlert = [say](const AlertText& a, std::function<void()> onPresented) {
                    say("alert: " + a.title + ": " + a.message);
                    if (onPresented) onPresented();
                };
                hooks.openNetworkSettings = [say] { say("would open the network settings"); };
                hooks.disconnectTunnels = [bridge] { bridge->disconnectTunnels(); };
                hooks.startPeriodicCheck = [say] { say("connection monitor: periodic check started"); };
                hooks.updatePage = [view] { view->evaluateJavaScript("update_country_disp()", nullptr); };
                tracker = TunnelsTracker::create(manager, std::move(hooks));
            }
            bridge->didReceive(msg);
            // Whichever stop comes first ends runMain. For example, with --wait 3000 and the
            // tunnel active at 800 ms, the run ends at about 1800 ms.
            queues->main()->asyncAfter(std::chrono::milliseconds(waitMs), [&] { queues->stopMain(); });
            // The provider fetches its configuration from this process: a tunnel from the page
            // keeps it until the tunnel is up (the wait is then the limit), never shorter.
            if (msg.name == "addTunnelConf") watchForActive();
        });
    });
    // Blocks until a stopMain call above.
    queues->runMain();
    if (manager) {
        // The final tunnel states and VPN flag go to standard error, keeping standard output for
        // page scripts.
        for (const auto& t : manager->tunnels()) say("tunnel " + t->name() + " " + std::string(statusName(t->status())));
    }
    say(std::string("VPN flag ") + (state.vpnFlag.load() ? "on" : "off"));
    // The tracker is released first because its hooks hold the bridge and the view. The resolver
    // and the queues are stopped only after every user of them is gone.
    tracker.reset();
    manager.reset();
    bridge.reset();
    env.reset();
    resolver->stop();
    queues->shutdown();
    // Always exits 0 once it gets this far. The outcome is read from the printed lines.
    return 0;
}

// "message" is the only subcommand.
int pageMain(const Args& args) {
    if (args.empty()) return usageError("page");
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "message") return message(rest);
    return usageError("page");
}

}  // namespace

QUILVEXCTL_GROUP("page",
                 "quilvexctl page message NAME [JSON] [--deployment FILE] [--cookies FILE] [--wait MS]\n"
                 "    Delivers one script message (body JSON, default null) to the script message\n"
                 "    bridge of a headless client over the user's tunnels, secret store and the\n"
                 "    deployment's resolver; prints each script evaluated in the page, then (on\n"
                 "    standard error) the tunnels and the VPN flag after MS milliseconds (3000);\n"
                 "    \"addTunnelConf\" ends a second after its tunnel is up, MS at the latest.",
                 pageMain);

}  // namespace quilvexctl

#pragma once
// What the web front end (controller, scheme handler, host discovery) needs from the rest of
// the program, handed in once. Production fills it in src/app/production; tests fill it with
// fakes of the ports (web engine, queues, clock, path monitor) and real everything else.
#include "diagnostics/NetworkStatus.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Deployment.h"
#include "platform/ProcessState.h"
#include "platform/Queue.h"
#include "platform/UrlSession.h"
#include "platform/WebView.h"
#include "web/cache/WvCache.h"
#include "web/cookies/CookieStore.h"

#include "tunnel-management/TunnelsManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

// Deployment values of the web front end.
struct WebSettings {
    // The service's public home page (https), opened in the browser for the bare root URL.
    std::string publicHomePage;
    // The maker's development site: its proxy errors start no host discovery.
    std::string developmentHost;
    // GET here answers the server alias ("https://" + configuration server + "/api/config").
    std::string configApiURL;
    // The platform vendor's captive-portal probe (https); also its success page.
    std::string captivePortalURL;
    // Appended to a page's endpoint host before the local DNS server resolves it.
    std::string resolutionDomain;
    // The device report's shared secret.
    std::string deviceReportSecret;
    // Host patterns a discovered service host must match ("*." wildcards): the built-in
    // service host and the proxy's allow-list.
    std::vector<std::string> serviceHostPatterns;

    static WebSettings fromDeployment(const Deployment& deployment);
};

struct WebEnvironment {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<Queues> queues;
    ProcessState* state = nullptr;          // outlives the web front end
    NetworkStatus* networkStatus = nullptr;  // outlives the web front end
    std::shared_ptr<CookieStore> cookies;
    std::shared_ptr<WvCache> cache;
    std::shared_ptr<WebEngine> engine;
    // The scheme handler's session: requests to the local proxy (kept-alive connections,
    // 30-second time-out, "Accept-Encoding: identity", no environment proxy).
    std::shared_ptr<UrlSession> pageSession;
    // The general session: reachability probes and the configuration API.
    std::shared_ptr<UrlSession> sharedSession;
    WebSettings settings;
    // The device identifier (platform UUID + "-MAC", or "devID_not_available").
    std::string devUUID;

    // Every alert goes through the application's error presenter; main thread; the
    // arguments are localization keys.
    std::function<void(const std::string& titleKey, const std::string& messageKey)> presentAlert;
    // Opens an https URL in the user's browser.
    std::function<void(const std::string& url)> openURL;
    // Runs a block that answers a scheme task, swallowing the platform's exception for a task
    // that has already ended.
    std::function<void(const std::function<void()>&)> exceptionGuard;
    // One short line into the ring log for a failure the web front end absorbs (never a
    // secret, cookie or URL query).
    std::function<void(const std::string&)> note;
    // The front page server's port; absent until it has started.
    std::function<std::optional<std::uint16_t>()> frontPagePort;
    // Stores a discovered host as the server alias.
    std::function<void(const std::string&)> storeServerAlias;
    // Stops the periodic connection monitor (at tear-down).
    std::function<void()> stopConnectionMonitor;
    // Asks the self-updater for an update check unless one runs.
    std::function<void()> startUpdateCheck;

    // The script message bridge's reach into the rest of the program.
    std::shared_ptr<const Bundle> bundle;                 // app version, alert texts
    std::shared_ptr<Defaults> standardDefaults;           // "VPNFlag"
    std::shared_ptr<Defaults> groupDefaults;              // "CNIPFlag", read by the tunnel provider
    // The tunnels manager once the tunnel list has loaded; null before. Main thread.
    std::function<std::shared_ptr<TunnelsManager>()> tunnelsManager;
    // Resolves a name to an IPv4 address through the local DNS server. The completion runs
    // once, on any thread; absent: the name could not be resolved.
    std::function<void(const std::string& name, std::function<void(std::optional<std::string>)>)> resolveName;
    // The connection monitor's one-shot check after an activation (userNotice false).
    std::function<void()> startPostActivationCheck;

    // Calls that tolerate an unset hook.
    void log(const std::string& line) const {
        if (note) note(line);
    }
    void guard(const std::function<void()>& block) const {
        if (exceptionGuard)
            exceptionGuard(block);
        else
            block();
    }
};

// Builds the two sessions with the settings the web front end expects.
std::shared_ptr<UrlSession> makePageSession();
std::shared_ptr<UrlSession> makeSharedSession(const Deployment& deployment);

}  // namespace quilvex

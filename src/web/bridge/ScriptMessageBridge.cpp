/*
 * Dispatches the page's script messages by name to actions on tunnels, cookies, the system
 * browser, the location flag and the service, and answers the page by evaluating JavaScript calls
 * in its web view. Work on the tunnels manager and page updates hop to the main queue, while
 * tunnel text parsing and the device report run on the global queue. Deferred blocks that reach
 * the bridge hold it weakly, except the hop into disconnectOnMain, so a released bridge skips most
 * pending work. Unknown names and malformed bodies do nothing beyond, at most, one ring-log line.
 */
#include "web/bridge/ScriptMessageBridge.h"

#include "diagnostics/VpnFlag.h"
#include "platform/LocalizationKey.h"
#include "tunnel-config/text/ConfigText.h"
#include "web/bridge/DeviceReport.h"
#include "web/bridge/ScriptMessageBody.h"
#include "web/bridge/TunnelConfigText.h"
#include "web/site/ServiceSite.h"
#include "web/url/WebURL.h"

#include <algorithm>
#include <cctype>

namespace quilvex {

namespace {

// The bundle key read for the version that the page and the device report receive.
constexpr const char* kVersionKey = "CFBundleShortVersionString";
constexpr const char* kCNIPFlagKey = "CNIPFlag";

// Turns a page function name into an argument-less call statement: "f" gives "f();".
std::string call(std::string_view function) { return std::string(function) + "();"; }

// Deactivating counts as down, so disconnectOnMain asks no tunnel to deactivate twice.
bool isTunnelDown(TunnelStatus s) { return s == TunnelStatus::inactive || s == TunnelStatus::deactivating; }

// Lower-cases byte by byte through unsigned char, which keeps std::tolower defined for bytes above
// 0x7f.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// Runs as an async function body: it refetches the current page without the cache and aborts after
// 3.5 seconds. Any response, even an HTTP error status, gives "OK"; a network failure or the abort
// gives "FAIL".
const char* const ScriptMessageBridge::stalePageScript = R"JS(
const controller = new AbortController();
const timer = setTimeout(() => controller.abort(), 3500);
try {
  await fetch(location.href, {method: "GET", cache: "no-store", credentials: "same-origin", signal: controller.signal});
  clearTimeout(timer);
  return "OK";
} catch (e) {
  return "FAIL";
}
)JS";

// The main queue is looked up once; the view is fetched on each use through webView, which may
// yield null.
ScriptMessageBridge::ScriptMessageBridge(std::shared_ptr<const WebEnvironment> env,
                                         std::function<std::shared_ptr<WebView>()> webView)
    : env_(std::move(env)), webView_(std::move(webView)), main_(env_->queues->main()) {}

void ScriptMessageBridge::didReceive(const ScriptMessage& message) {
    const auto& name = message.name;
    const auto& body = message.bodyJson;
    if (name == "addTunnelConf") {
        // Without a loaded tunnel list, the message is dropped before its body is read.
        if (!env_->tunnelsManager || !env_->tunnelsManager()) return;
        std::vector<std::string_view> keys(site::kTunnelConfKeys.begin(), site::kTunnelConfKeys.end());
        auto values = scriptBodyStrings(body, keys);
        if (!values) return env_->log("bridge: tunnel values refused (body shape)");
        configureTunnelFromPage(values->at("privateKey"), values->at("address"), values->at("publicKey"),
                                values->at("endpoint"));
    } else if (name == "discClicked") {
        // The network-dependent actions run only while the network status reports Satisfied.
        if (online()) disconnectTunnels();
    } else if (name == "storeCookie") {
        if (online()) storeCookie(body);
    } else if (name == "removeCookie") {
        if (online()) removeCookie(body);
    } else if (name == "debugLog") {
        // Accepted; the page's debug text is not kept.
    } else if (name == "retrieveAppVersion") {
        // Answers with the page's version setter, using 'Unknown' when the bundle has no version.
        evaluate(std::string(site::kSetAppVersion) + "(" + javaScriptStringLiteral(appVersion("Unknown")) + ");");
    } else if (name == "checkHasTunnel") {
        // Reports the in-memory VPN flag, not the live status of any tunnel.
        evaluate(std::string(site::kSetTunnelStatus) + "(" + (env_->state->vpnFlag.load() ? "true" : "false") + ");");
    } else if (name == "openInSystemBrowser") {
        openInSystemBrowser(body);
    } else if (name == "noLocUpdate") {
        // The alert is posted to the main queue, where presentAlert must run.
        main_->async([env = env_] {
            if (env->presentAlert)
                env->presentAlert(localizationKey("noLocUpdateTitle"), localizationKey("noLocUpdateMsgMAC"));
        });
    } else if (name == "testStalePage") {
        stalePageProbe();
    } else if (name == "updateIPLocation") {
        updateIPLocation(body);
    } else if (name == "updateDeviceInfo") {
        sendDeviceReport();
    }
}

bool ScriptMessageBridge::online() const {
    // A missing network status counts as offline.
    return env_->networkStatus && env_->networkStatus->status() == PathStatus::Satisfied;
}

void ScriptMessageBridge::evaluate(const std::string& script) {
    // The script's result and any error are discarded; with no view, nothing runs.
    if (auto view = webView_ ? webView_() : nullptr) view->evaluateJavaScript(script, nullptr);
}

void ScriptMessageBridge::resetPage() {
    // Called after a failed add or modify, so the page stops showing a connection in progress.
    evaluate(call(site::kUpdateCountryDisp));
    evaluate(call(site::kOpClickDisconn));
}

std::string ScriptMessageBridge::appVersion(const char* fallback) const {
    // A missing bundle or version key falls back to the caller's text.
    auto version = env_->bundle ? env_->bundle->infoString(kVersionKey) : std::nullopt;
    return version.value_or(fallback);
}

// --- Tunnel from the page ---------------------------------------------------------------

void ScriptMessageBridge::configureTunnelFromPage(const std::string& privateKey, const std::string& address,
                                                  const std::string& publicKey, const std::string& endpoint) {
    // Values are validated before any text is built; a refusal leaves only the log line.
    auto checked = checkPageTunnelValues(privateKey, address, publicKey, endpoint);
    // Refused like a configuration the parser rejects: the page learns nothing.
    if (!checked.values) return env_->log("bridge: page configuration rejected: " + checked.refused);
    // The endpoint is split so its host can be resolved alone and its port reattached: host "vpn"
    // with port "51820" is resolved as vpn.<resolutionDomain> and becomes <resolved
    // address>:51820.
    auto parts = splitPageEndpoint(checked.values->endpoint);
    auto build = [weak = weak_from_this(), global = env_->queues->global(), values = std::move(*checked.values),
                  port = parts->port](std::optional<std::string> resolved) {
        // If resolution fails, the page's own endpoint text is kept unchanged.
        auto text = buildTunnelConfigText(values.privateKey, values.address, values.publicKey,
                                          resolved ? *resolved + ":" + port : values.endpoint);
        // Parsing moves to the global queue, whatever thread the resolver completes on.
        global->async([weak, text = std::move(text)] {
            if (auto self = weak.lock()) self->applyTunnelConfigText(text);
        });
    };
    // With no resolver, the text is built at once on the calling thread.
    if (!env_->resolveName) return build(std::nullopt);
    env_->resolveName(parts->host + "." + env_->settings.resolutionDomain, std::move(build));
}

void ScriptMessageBridge::applyTunnelConfigText(const std::string& text) {
    std::optional<TunnelConfiguration> configuration;
    try {
        configuration = parseConfigText(text, std::string(kPageTunnelName));
    } catch (const TunnelConfiguration::ParseError& e) {
        // The page learns nothing; the ring log keeps the kind (never the text: it holds a key).
        env_->log(std::string("bridge: page configuration rejected: ") + e.what());
        return;
    }
    // The parsed configuration moves to the main queue, where the tunnels manager is used.
    main_->async([weak = weak_from_this(), configuration = std::move(*configuration)] {
        if (auto self = weak.lock()) self->applyOnMain(configuration);
    });
}

void ScriptMessageBridge::applyOnMain(const TunnelConfiguration& configuration) {
    auto manager = env_->tunnelsManager ? env_->tunnelsManager() : nullptr;
    if (!manager) return;
    std::weak_ptr<ScriptMessageBridge> weak = weak_from_this();
    // The page manages a single tunnel only: with none, one is added; with one, it is replaced;
    // with more, the message is ignored.
    switch (manager->numberOfTunnels()) {
        case 0:
            // The tunnel is added with on-demand activation off; its activation starts only
            // through tunnelStarted on success.
            manager->addTunnel(configuration, ActivateOnDemandOption::off(),
                               [weak, manager](TunnelsManager::AddResult result) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   if (auto* tunnel = std::get_if<std::shared_ptr<TunnelContainer>>(&result))
                                       return self->tunnelStarted(manager, *tunnel);
                                   // Every failure resets the page and logs, but only the system
                                   // error below also shows an alert.
                                   self->resetPage();
                                   const auto& error = std::get<TunnelsManagerError>(result);
                                   self->env_->log("bridge: adding the tunnel failed");
                                   if (error.kind == TunnelsManagerError::Kind::systemErrorOnAddTunnel &&
                                       error.systemError && error.systemError->domain == kVpnErrorDomain &&
                                       error.systemError->code == 5) {
                                       // The user refused to allow the VPN configuration.
                                       self->main_->async([env = self->env_] {
                                           if (env->presentAlert)
                                               env->presentAlert("", localizationKey("rmFromAuthFailureMessage"));
                                       });
                                   }
                               });
            return;
        case 1: {
            auto tunnel = manager->tunnelNamed(kPageTunnelName);
            // A single tunnel with another name, or one not inactive, is disconnected instead of
            // replaced, and the new configuration is dropped.
            if (!tunnel || tunnel->status() != TunnelStatus::inactive) return disconnectTunnels();
            manager->modifyTunnel(tunnel, configuration, ActivateOnDemandOption::off(), false,
                                  [weak, manager, tunnel](std::optional<TunnelsManagerError> error) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      // After a successful modify, the same tunnel is activated as
                                      // after an add.
                                      if (!error) return self->tunnelStarted(manager, tunnel);
                                      self->env_->log("bridge: modifying the tunnel failed");
                                      self->resetPage();
                                  });
            return;
        }
        default:
            return;  // more than one tunnel: not the page's to manage
    }
}

void ScriptMessageBridge::tunnelStarted(const std::shared_ptr<TunnelsManager>& manager,
                                        const std::shared_ptr<TunnelContainer>& tunnel) {
    // The one-shot connection check is requested right after activation starts, if that hook is
    // set.
    manager->startActivation(tunnel);
    if (env_->startPostActivationCheck) env_->startPostActivationCheck();
}

// --- Disconnect -------------------------------------------------------------------------

void ScriptMessageBridge::disconnectTunnels() {
    // Runs inline on the main queue. From elsewhere, the hop holds the bridge strongly, so the
    // disconnect still happens if the bridge is otherwise released.
    if (main_->isCurrent()) return disconnectOnMain();
    main_->async([self = shared_from_this()] { self->disconnectOnMain(); });
}

void ScriptMessageBridge::disconnectOnMain() {
    if (auto manager = env_->tunnelsManager ? env_->tunnelsManager() : nullptr) {
        // Every tunnel has its activation attempt cleared, and only those not already down are
        // asked to deactivate.
        for (const auto& tunnel : manager->tunnels()) {
            tunnel->setIsAttemptingActivation(false);
            if (!isTunnelDown(tunnel->status())) tunnel->startDeactivation();
        }
    }
    // The persisted VPN flag is cleared only when both the defaults and the process state are
    // present.
    if (env_->standardDefaults && env_->state) setVPNFlag(false, *env_->standardDefaults, *env_->state);
    if (env_->stopConnectionMonitor) env_->stopConnectionMonitor();
    std::weak_ptr<ScriptMessageBridge> weak = weak_from_this();
    // The page first shows the location changing and the disconnected state; after
    // kPageUpdateDelay its country display refreshes and an update check is requested.
    main_->async([weak] {
        if (auto self = weak.lock()) {
            self->evaluate(call(site::kLocationDispTransion));
            self->evaluate(call(site::kOpClickDisconn));
        }
    });
    main_->asyncAfter(kPageUpdateDelay, [weak] {
        if (auto self = weak.lock()) {
            self->evaluate(call(site::kUpdateCountryDisp));
            if (self->env_->startUpdateCheck) self->env_->startUpdateCheck();
        }
    });
}

// --- Cookies, browser, location flag ----------------------------------------------------

void ScriptMessageBridge::storeCookie(const std::string& bodyJson) {
    // All six members must be strings; an empty "expires", "path" or "secure" is accepted and
    // given a default below.
    auto v = scriptBodyStrings(bodyJson, {"name", "value", "expires", "path", "secure", "domain"});
    if (!v) return env_->log("bridge: cookie refused (body shape)");
    HTTPCookie cookie;
    cookie.name = v->at("name");
    cookie.value = v->at("value");
    cookie.domain = lower(v->at("domain"));
    // A leading dot is dropped and marks the cookie for subdomains: ".Site.Test" becomes
    // "site.test" with hostOnly false; without a dot, hostOnly keeps HTTPCookie's default.
    if (!cookie.domain.empty() && cookie.domain.front() == '.') {
        cookie.domain.erase(0, 1);
        cookie.hostOnly = false;
    }
    // An empty path becomes the root.
    cookie.path = v->at("path").empty() ? "/" : v->at("path");
    auto secure = lower(v->at("secure"));
    // Only "true", "1" or "yes", in any case, mark the cookie secure; anything else, including an
    // empty value, leaves it off.
    cookie.secure = secure == "true" || secure == "1" || secure == "yes";
    auto now = env_->clock->wallNow();
    cookie.creation = now;
    // An empty or unparsable expiry becomes now plus kDefaultCookieLifetime.
    cookie.expires = parseCookieDate(v->at("expires"))
                         .value_or(now + std::chrono::duration_cast<HTTPCookie::Time::duration>(kDefaultCookieLifetime));
    // A cookie needs a name and a domain, as the platform's cookie does.
    if (cookie.name.empty() || cookie.domain.empty()) return env_->log("bridge: cookie refused (no name or domain)");
    // A line break would end the Cookie header the value is sent in and start another field.
    for (const auto* field : {&cookie.name, &cookie.value, &cookie.domain, &cookie.path})
        if (field->find_first_of("\r\n") != std::string::npos) return env_->log("bridge: cookie refused (line break)");
    env_->cookies->setCookie(std::move(cookie));
}

void ScriptMessageBridge::removeCookie(const std::string& bodyJson) {
    auto name = scriptBodyString(bodyJson);
    if (!name) return;
    // Every stored cookie with that exact name is deleted, whatever its domain or path.
    for (const auto& cookie : env_->cookies->allCookies())
        if (cookie.name == *name) env_->cookies->deleteCookie(cookie);
}

void ScriptMessageBridge::openInSystemBrowser(const std::string& bodyJson) {
    auto text = scriptBodyString(bodyJson);
    if (!text) return;
    auto url = WebURL::parse(*text);
    // Text without a host is refused before the scheme is even looked at.
    if (!url || url->host.empty()) return env_->log("bridge: browser open refused: not a URL");
    if (url->scheme != "http" && url->scheme != "https") {
        // Only web pages leave the client; other schemes could start local programs.
        return env_->log("bridge: browser open refused for scheme \"" + url->scheme.substr(0, 32) + "\"");
    }
    // The page's original text is opened, not a re-serialized form of the parsed URL.
    if (env_->openURL) env_->openURL(*text);
}

void ScriptMessageBridge::updateIPLocation(const std::string& bodyJson) {
    auto text = scriptBodyString(bodyJson);
    if (!text || !env_->groupDefaults) return;
    // Any string other than "true" or "false" leaves the flag as it was.
    if (*text == "true") env_->groupDefaults->set(kCNIPFlagKey, true);
    else if (*text == "false") env_->groupDefaults->remove(kCNIPFlagKey);
}

// --- Stale page, device report ----------------------------------------------------------

void ScriptMessageBridge::stalePageProbe() {
    auto view = webView_ ? webView_() : nullptr;
    if (!view) return;
    std::weak_ptr<WebView> weakView = view;
    view->callAsyncJavaScript(stalePageScript, "{}", [weakView](ScriptResult result) {
        // Anything but the JSON string "OK" (an error, no value, or "FAIL") reloads the view, if
        // it still exists.
        if (!result.error && result.valueJson && *result.valueJson == "\"OK\"") return;
        if (auto v = weakView.lock()) v->reload();
    });
}

void ScriptMessageBridge::sendDeviceReport() {
    // The report's fallback version is kUnknownReportVersion, not the page's "Unknown".
    auto version = appVersion(kUnknownReportVersion);
    auto details = deviceReportDetails();
    auto host = env_->state->currentServiceHost.load();
    auto url = "https://" + host + std::string(site::kDeviceReportPath);
    auto parsed = WebURL::parse(url);
    // The URL is checked before any work is queued: an empty current host, or one that yields no
    // parsed host, ends with a log line.
    if (host.empty() || !parsed || parsed->host.empty()) return env_->log("bridge: device report: no valid URL");
    env_->queues->global()->async([weak = weak_from_this(), url, version, details] {
        auto self = weak.lock();
        if (!self) return;
        const auto& env = *self->env_;
        // Whole seconds since the wall clock's epoch, taken on the global queue just before
        // signing.
        auto ts = std::chrono::duration_cast<std::chrono::seconds>(env.clock->wallNow().time_since_epoch()).count();
        auto report = DeviceReport::make(env.devUUID, ts, version, details, env.settings.deviceReportSecret);
        WebRequest request;
        request.url = url;
        request.method = "POST";
        request.timeout = kDeviceReportTimeout;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = report.json();
        // With no shared session, the signed report is dropped without a log line.
        if (!env.sharedSession) return;
        // The answer changes nothing; a failure leaves one line.
        auto task = env.sharedSession->dataTask(request, [note = env.note](UrlResult result) {
            if (note && (result.error || !result.response || result.response->statusCode != 200))
                note("bridge: device report not accepted");
        });
        // Nothing is sent until resume; the completion above only decides whether to log.
        task->resume();
    });
}

}  // namespace quilvex

/*
 * Builds and drives the manage-tunnels web view. create() makes the controller and its script
 * message bridge, then setUpWebView() picks the first service page from the login cookies and
 * either loads it or shows the local front page first. Each service-page load arms a timed bound.
 * didFinish() and didFail() clear pendingPage_, and a bound that finds nothing pending or a newer
 * attempt does nothing. Navigation events switch the spinner and call the change observer. Script
 * messages reach the bridge only from service pages.
 */
#include "web/controller/WebViewController.h"

#include "network/http/HttpText.h"
#include "platform/LocalizationKey.h"
#include "web/site/ServiceSite.h"
#include "web/url/WebURL.h"

namespace quilvex {

// Must stay in the order of kActions in ControllerWindowContent.cpp. The network button's image is
// 55 points, the others 40.
const std::array<WebViewController::NavButton, 5> WebViewController::navButtons = {{
    {"recharge", site::kShopPage, 40},
    {"account", site::kAccountPage, 40},
    {"network", site::kMainPage, 55},
    {"referral", site::kReferralPage, 40},
    {"contact", site::kContactPage, 40},
}};

// Says, in Chinese, that a network error occurred and the program should be restarted once
// the network is back.
const char* const WebViewController::networkErrorPage =
    "<html>\n<body>\n<p style=\"font-size:24px; font-weight:bold;\"><br>网络错误:<br><br>请确认网络恢复后重启应用</p>\n</body>\n</html>";

// Every bundle text and the retry URL go through htmlEscape before they are placed in the markup.
std::string WebViewController::pageLoadFailedPage(const Bundle* bundle, const std::string& url) {
    // Without a bundle (tools), the keys stand for their texts.
    auto text = [bundle](const char* key) {
        return httptext::htmlEscape(bundle ? bundle->localizedString(key) : key);
    };
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>"
           "body{font-family:system-ui,\"Noto Sans CJK SC\",sans-serif;margin:0;padding:3rem 1.5rem;text-align:center;"
           "color:#1d2733;background:#f4f6f9}h1{font-size:1.3rem}p{line-height:1.5}"
           "a{display:inline-block;margin-top:1rem;padding:.6rem 2rem;border-radius:4px;background:#1f5fa8;color:#fff;"
           "text-decoration:none}</style></head>\n<body>\n<h1>" +
           text(localizationKey("pageLoadFailedTitle")) + "</h1>\n<p>" + text(localizationKey("pageLoadFailedMsg")) +
           "</p>\n<a id=\"retry\" href=\"" + httptext::htmlEscape(url) + "\">" + text(localizationKey("labelRetry")) +
           "</a>\n</body></html>\n";
}

// Cancels any earlier bound and numbers this one. The timer carries that number, so an older timer
// that still fires sees a mismatch in pageLoadTookTooLong(). The weak capture keeps the timer from
// holding the controller alive.
void WebViewController::armPageLoadBound(const std::string& url) {
    if (pageBound_) pageBound_->cancel();
    pendingPage_ = url;
    auto attempt = ++pageAttempt_;
    pageBound_ = env_->queues->main()->asyncAfter(pageLoadBound, [weak = weak_from_this(), attempt] {
        if (auto self = weak.lock()) self->pageLoadTookTooLong(attempt);
    });
}

void WebViewController::pageLoadTookTooLong(std::uint64_t attempt) {
    // Returns when a newer attempt exists, when didFinish/didFail already cleared the pending
    // page, or after tearDown() dropped the view.
    if (attempt != pageAttempt_ || !pendingPage_ || !webView_) return;
    // The pending page is cleared before the failure page loads, so that load cannot trip this
    // bound a second time.
    auto url = std::move(*pendingPage_);
    pendingPage_.reset();
    env_->log("web view: a service page did not load within " + std::to_string(pageLoadBound.count()) + " s");
    webView_->stopLoading();
    progressVisible_ = false;
    if (changeObserver_) changeObserver_();
    // Retry leads back to the service URL. Since pendingPage_ is now empty,
    // didStartProvisionalNavigation arms a fresh bound for it.
    webView_->loadHTMLString(pageLoadFailedPage(env_->bundle.get(), url), std::nullopt);
}

WebViewController::WebViewController(std::shared_ptr<const WebEnvironment> env, std::shared_ptr<PageSelection> selection)
    : env_(std::move(env)), selection_(std::move(selection)) {}

std::shared_ptr<WebViewController> WebViewController::create(std::shared_ptr<const WebEnvironment> env,
                                                             std::shared_ptr<const WebViewConfiguration> configuration,
                                                             std::shared_ptr<PageSelection> selection) {
    // Uses plain new because the constructor is private and std::make_shared cannot reach it.
    std::shared_ptr<WebViewController> c(new WebViewController(std::move(env), std::move(selection)));
    // The bridge asks for the view through this getter, which yields null once the controller is
    // destroyed or torn down.
    c->bridge_ = std::make_shared<ScriptMessageBridge>(c->env_, [weak = std::weak_ptr<WebViewController>(c)] {
        auto self = weak.lock();
        return self ? self->webView_ : nullptr;
    });
    if (c->env_->startUpdateCheck) c->env_->startUpdateCheck();
    // Must run after `c` is owned by a shared_ptr: setUpWebView relies on weak_from_this(), which
    // is empty before that.
    c->setUpWebView(std::move(configuration));
    return c;
}

void WebViewController::setUpWebView(std::shared_ptr<const WebViewConfiguration> configuration) {
    webView_ = env_->engine->makeWebView(std::move(configuration));
    webView_->setNavigationDelegate(weak_from_this());
    webView_->setAllowsLinkPreview(false);
    addDeviceScript();
    // Pages come fresh from the scheme handler and its own cache; cookies and other data stay.
    webView_->removeWebsiteData({WebsiteDataType::memoryCache, WebsiteDataType::diskCache},
                                std::chrono::system_clock::time_point{}, nullptr);
    for (auto name : site::kScriptMessages) webView_->addScriptMessageHandler(weak_from_this(), std::string(name));
    // Must come before runPageLoader(), which reads the initialPageURL this stores.
    chooseInitialPage();
    runPageLoader();
}

void WebViewController::addDeviceScript() {
    std::string host = env_->state->currentServiceHost.load();
    // Skips when the script is already in place for this host, or when there is no view.
    if (!webView_ || deviceScriptHost_ == host) return;
    // The device id is for the service's pages only: a page the view was led to, or a frame in a
    // service page, never sees it. The front page has no use for it, and a pattern cannot pin
    // its port.
    webView_->removeAllUserScripts();
    // The match pattern admits any path on the current host under the service scheme.
    webView_->addUserScript(UserScript{"const uuid = '" + env_->devUUID + "';", UserScript::InjectionTime::atDocumentStart,
                                       true, {std::string(site::kServiceScheme) + "://" + host + "/*"}});
    // Remembers the host, so later calls do nothing until discovery changes it.
    deviceScriptHost_ = std::move(host);
}

void WebViewController::chooseInitialPage() {
    auto now = env_->clock->wallNow();
    bool loggedIn = false;
    // Iterates a copy from allCookies(), so deleting from the store inside the loop is fine. Login
    // cookies that have no expiry, or have expired, are removed as they are found.
    for (const auto& cookie : env_->cookies->allCookies()) {
        if (!cookie.name.starts_with(site::kLoginCookiePrefix)) continue;
        if (cookie.expires && *cookie.expires > now)
            loggedIn = true;
        else
            env_->cookies->deleteCookie(cookie);
    }
    // For example, with host "h" the initial URL is the service scheme, "://h", then the main
    // page's path.
    auto path = loggedIn ? site::kMainPage : site::kLoginPage;
    selection_->initialPageURL.store(std::string(site::kServiceScheme) + "://" +
                                     env_->state->currentServiceHost.load() + std::string(path));
}

void WebViewController::runPageLoader() {
    auto initial = selection_->initialPageURL.load();
    if (!initial) return;
    // After the first tearDown() showFrontPageFirst is false, so a later view goes straight to the
    // service page.
    if (!selection_->showFrontPageFirst.load()) return loadURL(*initial);
    waitForFrontPage(frontPagePolls);
}

// Asks for the front page server's port. The first call passes 100, and each miss retries after 50
// ms with one fewer poll. That gives 101 checks over about 5 s before giving up with a log line.
void WebViewController::waitForFrontPage(int pollsLeft) {
    auto main = env_->queues->main();
    if (auto port = env_->frontPagePort ? env_->frontPagePort() : std::nullopt) {
        // This is a plain http URL, so loadURL() arms no bound for the front page itself.
        loadURL("http://127.0.0.1:" + std::to_string(*port) + "/index.html");
        main->asyncAfter(frontPageShowTime, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            // initialPageURL is read again when the timer fires, 2 s after the front page was
            // asked for.
            if (auto initial = self->selection_->initialPageURL.load()) self->loadURL(*initial);
        });
        return;
    }
    if (pollsLeft == 0) {
        env_->log("web view: front page server has no port, no page loaded");
        return;
    }
    main->asyncAfter(frontPagePollInterval, [weak = weak_from_this(), pollsLeft] {
        if (auto self = weak.lock()) self->waitForFrontPage(pollsLeft - 1);
    });
}

void WebViewController::loadURL(const std::string& url) {
    if (!webView_) return;
    // Discovery may have moved the service meanwhile: the next page is on the new host.
    addDeviceScript();
    // Only service-scheme URLs get the load bound.
    if (url.starts_with(std::string(site::kServiceScheme) + "://")) armPageLoadBound(url);
    webView_->load(WebRequest::page(url));
}

void WebViewController::reloadPage() {
    if (webView_) webView_->reload();
}

void WebViewController::evaluateJavaScript(const std::string& script, ScriptCompletion completion) {
    if (webView_) webView_->evaluateJavaScript(script, std::move(completion));
}

void WebViewController::loadServicePage(std::string_view path) {
    // Button presses do nothing until didFinish() has seen a page on the current service host.
    if (!isNavBarEnabled_) return;
    std::string url = std::string(site::kServiceScheme) + "://" + env_->state->currentServiceHost.load() + std::string(path);
    // A URL that does not parse, for instance when the current host is unusable, is dropped
    // without loading.
    if (!WebURL::parse(url)) return;
    loadURL(url);
}

void WebViewController::loadRechargePage() { loadServicePage(site::kShopPage); }
void WebViewController::loadAccountPage() { loadServicePage(site::kAccountPage); }
void WebViewController::loadNetworkPage() { loadServicePage(site::kMainPage); }
void WebViewController::loadReferralPage() { loadServicePage(site::kReferralPage); }
void WebViewController::loadContactPage() { loadServicePage(site::kContactPage); }

void WebViewController::didStartProvisionalNavigation(const std::optional<std::string>& url) {
    progressVisible_ = true;
    addDeviceScript();
    if (changeObserver_) changeObserver_();
    if (!url) return;
    const std::string host = env_->state->currentServiceHost.load();
    // This is a substring test: any URL containing the host text anywhere becomes currentURL_.
    if (url->find(host) != std::string::npos) currentURL_ = *url;
    // A page the service page leads to (a link, a form) gets the same bound.
    if (url->starts_with(std::string(site::kServiceScheme) + "://") && url != pendingPage_) armPageLoadBound(*url);
    const std::string& probe = env_->settings.captivePortalURL;
    // An empty probe setting turns this off. A navigation toward the probe is replaced by the
    // service main page.
    if (!probe.empty() && url->starts_with(probe))
        loadURL(std::string(site::kServiceScheme) + "://" + host + std::string(site::kMainPage));
}

void WebViewController::didCommit(const std::optional<std::string>&) {}

void WebViewController::didFinish(const std::optional<std::string>& url) {
    progressVisible_ = false;
    if (changeObserver_) changeObserver_();
    // Only a finish on the current service host disarms the bound and enables the bar. The host
    // test is a substring match.
    if (!url || url->find(env_->state->currentServiceHost.load()) == std::string::npos) return;
    pendingPage_.reset();
    isNavBarEnabled_ = true;
    // The disconnect script runs once: the flag is cleared first, and an unset or false flag skips
    // it.
    if (initClearPeerInDB_ == true) {
        initClearPeerInDB_ = false;
        evaluateJavaScript(std::string(site::kOpClickDisconn) + "();");
    }
}

void WebViewController::didFail(const std::optional<std::string>&, const WebError& error) {
    env_->log("web view: navigation failed (" + error.domain + " " + std::to_string(error.code) + ")");
    // Clearing the pending page disarms the bound, so the fixed error page is not replaced 30 s
    // later.
    pendingPage_.reset();
    if (webView_) webView_->loadHTMLString(networkErrorPage, std::nullopt);
}

void WebViewController::tearDown() {
    // Cancels the bound before dropping the view. Scripts and handlers are removed while the view
    // is still there to remove them from.
    if (pageBound_) pageBound_->cancel();
    pendingPage_.reset();
    if (webView_) {
        webView_->removeAllUserScripts();
        for (auto name : site::kScriptMessages) webView_->removeScriptMessageHandler(std::string(name));
        webView_->stopLoading();
        webView_->setNavigationDelegate({});
        webView_.reset();
    }
    progressVisible_ = false;
    // Moving the observer out means it runs this one last time and leaves changeObserver_ empty.
    if (auto observer = std::move(changeObserver_)) observer();
    selection_->showFrontPageFirst.store(false);
    if (env_->stopConnectionMonitor) env_->stopConnectionMonitor();
}

bool WebViewController::isServicePage(const std::optional<std::string>& url) const {
    auto parts = url ? WebURL::parse(*url) : std::nullopt;
    if (!parts) return false;
    if (parts->scheme == site::kServiceScheme)
        return httptext::iequals(parts->host, env_->state->currentServiceHost.load());
    auto frontPage = env_->frontPagePort ? env_->frontPagePort() : std::nullopt;
    return parts->scheme == "http" && parts->host == "127.0.0.1" && frontPage && parts->port == frontPage;
}

void WebViewController::didReceive(const ScriptMessage& message) {
    // Messages from any other page are logged and dropped before the bridge sees them.
    if (!isServicePage(message.pageURL)) {
        env_->log("bridge: message from a page off the site ignored");
        return;
    }
    bridge_->didReceive(message);
}

}  // namespace quilvex

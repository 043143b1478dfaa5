/*
 * Builds the web environment from the platform and the wiring, and hands out web front ends over
 * one shared context. The factory's closure makes the WebFrontEndContext on its first call and
 * keeps it in a shared holder. Every later call wraps that same context, and so the same shared
 * web view controller, in a new ProductionWebFrontEnd. The environment's callbacks capture only
 * what they need: alerts localize keys, the monitor callbacks stop or start checks, and update
 * checks go to the shared Updater when one exists.
 */
#include "app/production/WebFrontEndService.h"

#include "app/ErrorPresenter.h"
#include "app/ExceptionCatcher.h"
#include "diagnostics/NetworkStatus.h"
#include "platform/HeadlessWebView.h"
#include "platform/Workspace.h"
#include "tunnel-config/device/DevUUIDManager.h"
#include "update/Updater.h"
#include "web/WebFrontEndContext.h"
#include "web/controller/ControllerWindowContent.h"
#include "web/fpserver/FPServer.h"

namespace quilvex {

namespace {

class ProductionWebFrontEnd final : public WebFrontEnd {
public:
    ProductionWebFrontEnd(std::shared_ptr<WebFrontEndContext> context, std::filesystem::path imageDir)
        : context_(std::move(context)), imageDir_(std::move(imageDir)) {}
    void setInitClearPeerInDB(bool value) override { context_->sharedWebViewController()->setInitClearPeerInDB(value); }
    void sendDeviceReport() override { context_->sharedWebViewController()->sendDeviceReport(); }
    void disconnectTunnels() override { context_->sharedWebViewController()->disconnectTunnels(); }
    // Before the controller has a web view, nothing is evaluated.
    void updateCountryDisplay() override {
        if (auto controller = context_->sharedWebViewController(); controller->webView())
            controller->evaluateJavaScript("update_country_disp()");
    }
    void tearDown() override { context_->tearDown(); }
    std::shared_ptr<WindowContent> windowContent() override {
        // The window shows the controller's view: making the window makes the controller.
        return std::make_shared<ControllerWindowContent>(context_->sharedWebViewController(), imageDir_);
    }

private:
    std::shared_ptr<WebFrontEndContext> context_;
    std::filesystem::path imageDir_;
};

std::shared_ptr<WebFrontEndContext> makeContext(Platform& platform, ProcessState& state, const WebFrontEndWiring& w) {
    auto env = std::make_shared<WebEnvironment>();
    env->clock = platform.clock;
    env->queues = platform.queues;
    env->state = &state;
    // A null network status in the wiring means the process-wide one.
    env->networkStatus = w.network ? w.network : &NetworkStatus::shared();
    env->note = w.note;
    env->cookies = std::make_shared<CookieStore>(CookieStore::defaultFile(platform.locations.dataDir), platform.clock, w.note);
    env->cache = w.cache;
    env->pageSession = makePageSession();
    env->sharedSession = makeSharedSession(platform.deployment);
    // When the platform supplies no web engine, a headless one on the shared session is used.
    env->engine = platform.webEngine ? platform.webEngine
                                     : std::make_shared<HeadlessWebEngine>(platform.queues->main(), env->sharedSession);
    env->settings = WebSettings::fromDeployment(platform.deployment);
    env->devUUID = DevUUIDManager(platform.groupDefaults).devUUID();
    // With no alert-window function, the window is null and the alert is modal.
    env->presentAlert = [ui = w.ui, window = w.alertWindow, bundle = platform.bundle](const std::string& title,
                                                                                     const std::string& message) {
        // An empty key is an empty text (an alert with a message only).
        auto text = [&bundle](const std::string& key) { return key.empty() ? key : bundle->localizedString(key); };
        ErrorPresenter::presentAlert(*ui, text(title), text(message),
                                     window ? window() : nullptr);
    };
    env->openURL = [note = w.note](const std::string& url) {
        if (!openInBrowser(url) && note) note("web: cannot open the browser");
    };
    env->exceptionGuard = [log = platform.systemLog](const std::function<void()>& block) {
        ExceptionCatcher::tryBlock(block, *log);
    };
    // A null server gives nullopt, as does a server with no port.
    env->frontPagePort = [server = w.frontPage] { return server ? server->port() : std::nullopt; };
    env->storeServerAlias = [alias = w.serverAlias](const std::string& host) { alias->storeServerAlias(host); };
    // true stops the network-failure checks; the monitor forwards to the tunnel front end's
    // ConnMon.
    env->stopConnectionMonitor = [monitor = w.connectionMonitor] { monitor->networkFailureMon(true); };
    // The controller looks for a new release once it exists (the updater ignores a call while it runs).
    env->startUpdateCheck = [] {
        if (auto updater = Updater::shared()) updater->checkForUpdates();
    };
    env->startPostActivationCheck = [monitor = w.connectionMonitor] { monitor->postActivationMon(false); };
    env->bundle = platform.bundle;
    env->standardDefaults = platform.standardDefaults;
    env->groupDefaults = platform.groupDefaults;
    env->tunnelsManager = w.tunnelsManager;
    env->resolveName = w.resolveName;
    return WebFrontEndContext::create(std::move(env));
}

}  // namespace

std::function<std::shared_ptr<WebFrontEnd>()> makeWebFrontEndFactory(Platform& platform, ProcessState& state,
                                                                     WebFrontEndWiring wiring) {
    // The holder is shared by every copy of the closure, so all copies make and reuse one context.
    auto context = std::make_shared<std::shared_ptr<WebFrontEndContext>>();
    // platform and state are captured by reference, so both must outlive the returned factory.
    return [&platform, &state, wiring = std::move(wiring), context]() -> std::shared_ptr<WebFrontEnd> {
        if (!*context) *context = makeContext(platform, state, wiring);
        // Each call returns a new thin wrapper; its images come from the bundle's resources.
        return std::make_shared<ProductionWebFrontEnd>(*context, platform.bundle->resources() / "images");
    };
}

}  // namespace quilvex

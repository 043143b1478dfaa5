#include "app/AppDelegate.h"

#include "app/ErrorPresenter.h"
#include "app/MainMenu.h"
#include "diagnostics/VpnFlag.h"
#include "tunnel-management/ProviderContract.h"

#include <ostream>

namespace quilvex {
namespace fs = std::filesystem;

AppDelegate::AppDelegate(Platform& platform, ProcessState& state, AppServices services,
                         std::shared_ptr<UI> ui, std::function<void()> terminate, Options options,
                         std::ostream& out)
    : platform_(platform), state_(state), services_(std::move(services)), ui_(std::move(ui)),
      terminate_(std::move(terminate)), options_(options), out_(out) {}

void AppDelegate::applicationWillFinishLaunching() { ui_->setActivationPolicyRegular(); }

bool printCommandLineOptions(const Bundle& bundle, const std::vector<std::string>& arguments, std::ostream& out) {
    auto has = [&](const char* option) {
        for (const auto& a : arguments)
            if (a == option) return true;
        return false;
    };
    bool printed = false;
    for (auto [option, key] : {std::pair{"--version", "CFBundleShortVersionString"},
                               std::pair{"--buildnumber", "CFBundleVersion"}}) {
        if (!has(option)) continue;
        if (auto value = bundle.infoString(key)) {
            out << *value << std::endl;
            printed = true;
        }
    }
    return printed;
}

bool AppDelegate::handleCommandLineOptions(const std::vector<std::string>& arguments) {
    if (!printCommandLineOptions(*platform_.bundle, arguments, out_)) return false;
    terminate_();
    return true;
}

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& arguments) {
    // 1. Command-line options.
    if (handleCommandLineOptions(arguments)) return;
    // 2. The network path monitor starts watching.
    services_.networkMonitor->start();
    // 3. The resolver starts off the main queue.
    platform_.queues->global()->async([resolver = services_.resolver] { resolver->startLocalDNS(); });
    // 4. The application's own activation request for the tunnel extension.
    services_.systemExtensions->submitActivationRequest(provider::kExtensionIdentifier);
    // 5-6. Logging into the ring file of the app-group container: the previous run's log is
    // kept first when that run did not end cleanly, then the ring starts clean and older
    // dumps go.
    services_.logging->startLogging();
    // 7. Wake from sleep runs the health checks.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    wakeObservation_ = platform_.notifications->addObserver(
        kDidWakeNotification, nullptr, platform_.queues->main(), [weak](const Notification&) {
            if (auto self = weak.lock()) self->systemDidWake();
        });
    // 8. The login item; a failure changes nothing.
    if (!services_.loginItem->setLaunchAtLogin(true)) platform_.failureLog->write("Login item: registration failed");
    loginItemRegistered_ = true;
    // 9. The web content cache.
    services_.webCache->installCache();
    services_.webCache->cleanup(180);
    // 10. The main menu.
    ui_->setMainMenu(makeMainMenu(*platform_.bundle));
    // 11.
    bringToFront(nullptr);
    // 12. The stored VPN configurations; nothing below waits for them.
    services_.tunnelsManagerFactory->create([weak](TunnelsManagerFactory::Result result) {
        if (auto self = weak.lock()) self->tunnelsManagerLoaded(std::move(result));
    });
    // 13. The system extension loader; without an extension nothing can work.
    auto extensionId = provider::findSystemExtensionBundleID(*platform_.bundle);
    if (!extensionId) provider::fatalError("Failed to find any system extensions");
    services_.systemExtensions->startLoader(*extensionId);
    // 14. The privileged helper's registration, repeated with a growing pause while it asks.
    registerHelper(options_.helperRetryPause);
}

void AppDelegate::registerHelper(std::chrono::milliseconds pause) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    services_.helperRegistration->installHelper([weak, pause](std::string answer) {
        auto self = weak.lock();
        if (!self || answer != "retry_installHelper") return;
        // The pause keeps the main queue free between attempts.
        auto next = std::min(pause * 2, self->options_.helperRetryPauseCap);
        self->platform_.queues->main()->asyncAfter(pause, [weak, next] {
            if (auto s = weak.lock()) s->registerHelper(next);
        });
    });
}

void AppDelegate::tunnelsManagerLoaded(TunnelsManagerFactory::Result result) {
    if (auto* error = std::get_if<Error>(&result)) {
        // No status item, no status menu and no window in this run.
        Error e = *error;
        platform_.queues->main()->async([weak = weak_from_this(), e] {
            auto self = weak.lock();
            if (!self) return;
            auto& b = *self->platform_.bundle;
            // The listing error's alert: its title, and the system's description as message.
            ErrorPresenter::presentAlert(*self->ui_, b.localizedString("alertSystemErrorOnListingTunnelsTitle"),
                                         e.message);
        });
        return;
    }
    auto manager = std::get<std::shared_ptr<TunnelList>>(result);
    // 1. Status menu, status item and tracker.
    services_.statusUI->setDelegates(weak_from_this(), weak_from_this());
    services_.statusUI->create(manager);
    statusUICreated_ = true;
    tunnelsManager_ = manager;
    // 2. The VPN flag from the user default.
    bool flag = restoreVPNFlag(*platform_.standardDefaults, state_);
    // 3. A flag without a running tunnel is stale.
    if (flag && (manager->numberOfTunnels() == 0 || manager->tunnelStatus(0) == TunnelStatus::inactive)) {
        setVPNFlag(false, *platform_.standardDefaults, state_);
    }
    // 4. The rest runs as its own main-queue task.
    platform_.queues->main()->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->afterLoad();
    });
}

void AppDelegate::afterLoad() {
    services_.frontPage->start();
    services_.proxy->startProxyServer();
    if (auto alias = services_.serverAlias->loadServerAlias()) {
        state_.currentServiceHost.store(*alias);
    } else {
        services_.serverAlias->storeServerAlias(state_.currentServiceHost.load());
    }
    startingUp_ = true;
    showManageTunnelsWindow(nullptr);
    startingUp_ = false;
    if (state_.vpnFlag.load()) {
        services_.connectionMonitor->networkFailureMon(false);
        services_.connectionMonitor->postActivationMon(true);
    } else {
        sharedWebViewController()->setInitClearPeerInDB(true);
    }
    sharedWebViewController()->sendDeviceReport();
}

std::shared_ptr<WebFrontEnd> AppDelegate::sharedWebViewController() {
    if (!sharedWebViewController_) sharedWebViewController_ = services_.makeWebFrontEnd();
    return sharedWebViewController_;
}

void AppDelegate::showManageTunnelsWindow(std::function<void(std::shared_ptr<Window>)> completion) {
    if (!tunnelsManager_) {
        if (completion) completion(nullptr);
        return;
    }
    if (!manageTunnelsWindowObject_) {
        webViewController_ = sharedWebViewController();
        WindowSpec spec;
        spec.title = platform_.bundle->localizedString("macWindowTitleManageTunnels");
        // The service's site may be laid out wider than the window: the web view zooms it to
        // fit, and the user may widen or lengthen the window within these bounds.
        spec.width = kWindowWidth;
        spec.height = kWindowHeight;
        spec.minWidth = kWindowMinWidth;
        spec.minHeight = kWindowMinHeight;
        spec.maxWidth = kWindowMaxWidth;
        spec.maxHeight = kWindowMaxHeight;
        spec.resizable = true;
        spec.frameAutosaveName = "ManageTunnelsWindow";
        manageTunnelsWindowObject_ = ui_->createWindow(spec);
        manageTunnelsWindowObject_->setContent(webViewController_->windowContent());
    }
    // A hidden start (from the login item) prepares the window without showing it.
    if (startingUp_ && options_.hidden) {
        if (completion) completion(manageTunnelsWindowObject_);
        return;
    }
    std::weak_ptr<Window> window = manageTunnelsWindowObject_;
    bringToFront([window, completion = std::move(completion)] {
        auto w = window.lock();
        if (w) w->makeKeyAndOrderFront();
        if (completion) completion(w);
    });
}

void AppDelegate::bringToFront(std::function<void()> completion) {
    if (!ui_->activationPolicyIsRegular()) ui_->setActivationPolicyRegular();
    ui_->activateIgnoringOtherApps();
    if (completion) completion();
}

void AppDelegate::quit() {
    if (manageTunnelsWindowObject_ && manageTunnelsWindowObject_->hasAttachedSheet()) {
        // The sheet must be answered first.
        ui_->activateIgnoringOtherApps();
        manageTunnelsWindowObject_->makeKeyAndOrderFront();
        return;
    }
    // One question at a time: a second quit while it is open leaves it to the user.
    if (quitQuestionOpen_) return;
    if (!tunnelIsUp()) return quitNow();
    auto remembered = platform_.standardDefaults->stringValue(kQuitChoiceKey);
    if (remembered == kQuitDisconnects) return disconnectAndQuit();
    if (remembered == kQuitStaysConnected) return quitStayingConnected();
    askBeforeQuitting();
}

bool AppDelegate::tunnelIsUp() const {
    if (!tunnelsManager_) return false;
    for (std::size_t i = 0; i < tunnelsManager_->numberOfTunnels(); ++i)
        if (tunnelsManager_->tunnelStatus(i) != TunnelStatus::inactive) return true;
    return false;
}

void AppDelegate::askBeforeQuitting() {
    const auto& b = *platform_.bundle;
    Alert question{b.localizedString("quitTunnelUpTitle"),
                   b.localizedString("quitTunnelUpMsg"),
                   {b.localizedString("quitDisconnectAndQuit"), b.localizedString("quitStayConnected"),
                    b.localizedString("labelCancel")},
                   b.localizedString("quitRememberChoice")};
    quitQuestionOpen_ = true;
    ui_->activateIgnoringOtherApps();
    ui_->showAlert(question, [weak = weak_from_this()](const AlertAnswer& answer) {
        auto self = weak.lock();
        if (!self) return;
        self->quitQuestionOpen_ = false;
        // Cancel, or the question closed without an answer: nothing happens, nothing is kept.
        if (answer.button != 0 && answer.button != 1) return;
        if (answer.checked)
            self->platform_.standardDefaults->set(kQuitChoiceKey,
                                                  std::string(answer.button == 0 ? kQuitDisconnects : kQuitStaysConnected));
        if (answer.button == 0) self->disconnectAndQuit();
        else self->quitStayingConnected();
    });
}

void AppDelegate::disconnectAndQuit() {
    sharedWebViewController()->disconnectTunnels();
    quitNow();
}

void AppDelegate::quitStayingConnected() {
    // Nothing on the desktop shows the tunnel once the tray icon is gone: say how to stop it.
    const auto& b = *platform_.bundle;
    if (platform_.desktopNotifier)
        platform_.desktopNotifier->show(
            {"tunnel", b.localizedString("notifyStillConnectedTitle"), b.localizedString("notifyStillConnectedMsg")});
    quitNow();
}

void AppDelegate::quitNow() {
    quitFromMenu_ = true;
    terminate_();
}

void AppDelegate::aboutClicked() {
    ui_->activateIgnoringOtherApps();
    ui_->showAboutPanel(aboutText(*platform_.bundle), "", "");
}

bool AppDelegate::applicationShouldTerminate() {
    // Only the user's quit removes the login item. Logging out or shutting down also ends the
    // program (by a signal), and the client must still start at the next login. Only a run that
    // registered the item unregisters it: "--version" leaves a running instance's alone.
    if (loginItemRegistered_ && quitFromMenu_ && !services_.loginItem->setLaunchAtLogin(false))
        platform_.failureLog->write("Login item: unregistration failed");
    return true;
}

void AppDelegate::applicationWillTerminate() {
    services_.frontPage->stop();
    services_.proxy->close();
    if (sharedWebViewController_) {
        sharedWebViewController_->tearDown();
        sharedWebViewController_.reset();
    }
    webViewController_.reset();
    manageTunnelsWindowObject_.reset();
    if (tunnelsManager_) tunnelsManager_->clearActivationDelegate();
    services_.resolver->stop();
    wakeObservation_.reset();
    services_.logging->finishLogging();
    // A running tunnel stays up: quitting neither stops it nor removes its configuration.
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) showManageTunnelsWindow(nullptr);
    return true;
}

void AppDelegate::applicationDidResignActive() {
    if (tunnelsManager_ && tunnelsManager_->numberOfTunnels() == 1) {
        origTunnelStatus_ = tunnelsManager_->tunnelStatus(0);
    } else {
        origTunnelStatus_.reset();
    }
}

void AppDelegate::applicationDidBecomeActive() {
    if (origTunnelStatus_ == TunnelStatus::active && tunnelsManager_ &&
        (tunnelsManager_->numberOfTunnels() == 0 || tunnelsManager_->tunnelStatus(0) == TunnelStatus::inactive)) {
        // The tunnel went down from outside while the application was in the background.
        if (webViewController_) webViewController_->disconnectTunnels();
    }
    if (state_.vpnFlag.load()) services_.connectionMonitor->postActivationMon(true);
    runHealthChecks();
}

void AppDelegate::systemDidWake() { runHealthChecks(); }

void AppDelegate::reopenFromAnotherLaunch() {
    bool visible = manageTunnelsWindowObject_ && manageTunnelsWindowObject_->isVisible();
    // A launch activates the application; the reopen then shows the window if it is hidden.
    bringToFront(nullptr);
    applicationShouldHandleReopen(visible);
}

void AppDelegate::runHealthChecks() {
    services_.proxy->runHealthCheck();
    services_.resolver->runHealthCheck();
}

}  // namespace quilvex

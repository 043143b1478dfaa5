/*
 * Builds the tunnel front end and ties its parts together with callbacks that hold it only weakly.
 * The connection monitor is made on first use under a once-flag and gets hooks that read the
 * loaded tunnels manager, present alerts and disconnect through the web front end. createStatusUI,
 * run once the tunnel list has loaded, makes the status menu, status item, notifications and
 * tracker, and starts a refresh that reschedules itself every second. Two adapters hand the front
 * end to the shell: one reaches it weakly for the monitor, the other owns it for the status UI.
 */
#include "app/production/TunnelFrontEnd.h"

#include "platform/ProviderStatusFile.h"
#include "platform/TunnelStatsFile.h"

#include "app/ErrorPresenter.h"
#include "app/StatusItemController.h"
#include "app/StatusMenu.h"
#include "app/TunnelNotifications.h"
#include "app/TunnelsTracker.h"
#include "diagnostics/NetworkStatus.h"
#include "diagnostics/connmon/ConnMon.h"
#include "platform/Workspace.h"
#include "tunnel-management/TunnelsManager.h"
#include "update/Updater.h"
#include "web/bridge/TunnelConfigText.h"

namespace quilvex {

namespace {

// Forwards the shell's monitor requests to the front end's ConnMon, making the monitor on the
// first call; once the front end is gone, each call does nothing.
struct MonitorService final : ConnectionMonitorService {
    explicit MonitorService(std::weak_ptr<TunnelFrontEnd> f) : frontEnd(std::move(f)) {}
    void networkFailureMon(bool stop) override {
        if (auto f = frontEnd.lock()) f->monitor()->networkFailureMon(stop);
    }
    void postActivationMon(bool userNotice) override {
        if (auto f = frontEnd.lock()) f->monitor()->postActivationMon(userNotice);
    }
    // Weak: the web front end holds this service and the front end holds the web front end.
    std::weak_ptr<TunnelFrontEnd> frontEnd;
};

// Holds the front end strongly, so the front end lives as long as the shell keeps this service.
struct StatusUI final : StatusUIService {
    explicit StatusUI(std::shared_ptr<TunnelFrontEnd> f) : frontEnd(std::move(f)) {}
    void create(std::shared_ptr<TunnelList> list) override { frontEnd->createStatusUI(std::move(list)); }
    void setDelegates(std::weak_ptr<StatusMenuWindowDelegate> window,
                      std::weak_ptr<StatusMenuApplicationDelegate> application) override {
        frontEnd->setDelegates(std::move(window), std::move(application));
    }
    // The shell's services own the front end through this one.
    std::shared_ptr<TunnelFrontEnd> frontEnd;
};

}  // namespace

// The constructor is private, so make_shared cannot reach it. Creating through here guarantees a
// shared_ptr owner, which weak_from_this and shared_from_this in the other methods depend on.
std::shared_ptr<TunnelFrontEnd> TunnelFrontEnd::create(Platform& platform, ProcessState& state, std::shared_ptr<UI> ui,
                                                       std::function<std::shared_ptr<Window>()> alertWindow,
                                                       std::function<std::shared_ptr<WebFrontEnd>()> webFrontEnd,
                                                       Ports ports) {
    return std::shared_ptr<TunnelFrontEnd>(new TunnelFrontEnd(platform, state, std::move(ui), std::move(alertWindow),
                                                              std::move(webFrontEnd), std::move(ports)));
}

TunnelFrontEnd::TunnelFrontEnd(Platform& platform, ProcessState& state, std::shared_ptr<UI> ui,
                               std::function<std::shared_ptr<Window>()> alertWindow,
                               std::function<std::shared_ptr<WebFrontEnd>()> webFrontEnd, Ports ports)
    : platform_(platform),
      state_(state),
      ui_(std::move(ui)),
      alertWindow_(std::move(alertWindow)),
      webFrontEnd_(std::move(webFrontEnd)),
      ports_(std::move(ports)) {
    // A test's own opener is kept; with none, the free openNetworkSettings() is used.
    if (!ports_.openNetworkSettings) ports_.openNetworkSettings = [] { return openNetworkSettings(); };
}

std::shared_ptr<ConnectionMonitorService> TunnelFrontEnd::connectionMonitor() {
    // Each call makes a new adapter, but every adapter reaches the same monitor through monitor().
    // Holding one does not keep the front end alive.
    return std::make_shared<MonitorService>(weak_from_this());
}

std::shared_ptr<ConnMon> TunnelFrontEnd::monitor() {
    // call_once builds the monitor exactly once, even when several threads ask at the same time.
    // Its hooks are set before monitor_ is assigned, so no caller gets a monitor without hooks.
    std::call_once(monitorOnce_, [this] {
        // With no network status in the ports, the process-wide NetworkStatus is used.
        auto m = ConnMon::create(platform_.queues, ports_.network ? *ports_.network : NetworkStatus::shared(),
                                 ports_.tunnelServerPort);
        setMonitorHooks(*m);
        monitor_ = std::move(m);
    });
    return monitor_;
}

// shared_from_this needs an existing shared_ptr owner, which create provides.
std::shared_ptr<StatusUIService> TunnelFrontEnd::statusUI() { return std::make_shared<StatusUI>(shared_from_this()); }

void TunnelFrontEnd::presentAlert(const std::string& title, const std::string& message,
                                  std::function<void()> onPresented) {
    // A sheet only on a window the user can see.
    auto window = alertWindow_ ? alertWindow_() : nullptr;
    // A hidden window is dropped, so the alert is presented modally instead of as a sheet.
    if (window && !window->isVisible()) window.reset();
    ErrorPresenter::presentAlert(*ui_, title, message, window, std::move(onPresented));
}

void TunnelFrontEnd::setMonitorHooks(ConnMon& monitor) {
    // The front end owns the monitor, and the monitor owns these hooks, so every hook captures the
    // front end weakly to avoid a reference cycle.
    std::weak_ptr<TunnelFrontEnd> weak = weak_from_this();
    ConnMonHooks h;
    // Zero before the tunnel list has loaded (manager_ is null) and after the front end is gone.
    h.numberOfTunnels = [weak]() -> std::size_t {
        auto self = weak.lock();
        return self && self->manager_ ? self->manager_->numberOfTunnels() : 0;
    };
    // True only when the page tunnel exists and is inactive or deactivating. With no manager or no
    // such tunnel, the tunnel counts as not down.
    h.monitoredTunnelIsDown = [weak] {
        auto self = weak.lock();
        auto tunnel = self && self->manager_ ? self->manager_->tunnelNamed(kPageTunnelName) : nullptr;
        return tunnel && (tunnel->status() == TunnelStatus::inactive || tunnel->status() == TunnelStatus::deactivating);
    };
    // Takes the host of the first peer's endpoint in the page tunnel's stored configuration. It is
    // nullopt if the tunnel, the configuration, any peer or the endpoint is missing.
    h.monitoredEndpointHost = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        auto tunnel = self && self->manager_ ? self->manager_->tunnelNamed(kPageTunnelName) : nullptr;
        if (!tunnel) return std::nullopt;
        auto configuration = self->manager_->storedConfiguration(*tunnel);
        if (!configuration || configuration->peers().empty() || !configuration->peers().front().endpoint)
            return std::nullopt;
        return configuration->peers().front().endpoint->hostText();
    };
    h.disconnect = [weak] {
        if (auto self = weak.lock()) self->webFrontEnd_()->disconnectTunnels();
    };
    // Captures the failure log itself rather than the front end, so the monitor's lines are still
    // written after the front end is gone.
    h.log = [failures = platform_.failureLog](std::string_view line) { failures->write(line); };
    h.serverLost = [weak] {
        if (auto self = weak.lock()) self->tellServerLost();
    };
    // The monitor passes bundle keys; they are localized here and shown with no completion.
    h.presentAlert = [weak](const std::string& titleKey, const std::string& messageKey) {
        if (auto self = weak.lock())
            self->presentAlert(self->platform_.bundle->localizedString(titleKey),
                               self->platform_.bundle->localizedString(messageKey), nullptr);
    };
    monitor.setHooks(std::move(h));
}

void TunnelFrontEnd::setDelegates(std::weak_ptr<StatusMenuWindowDelegate> window,
                                  std::weak_ptr<StatusMenuApplicationDelegate> application) {
    windowDelegate_ = std::move(window);
    applicationDelegate_ = std::move(application);
}

// The refresh closure holds the front end only weakly, so cancelling just drops the pending
// main-queue run.
TunnelFrontEnd::~TunnelFrontEnd() {
    if (statusRefresh_) statusRefresh_->cancel();
}

// Either part is missing until createStatusUI has run; a missing part is skipped.
void TunnelFrontEnd::tellServerLost() {
    if (menu_) menu_->setServerLost();
    if (notifications_) notifications_->serverLost();
}

void TunnelFrontEnd::scheduleStatusRefresh() {
    std::weak_ptr<TunnelFrontEnd> weak = weak_from_this();
    // Each run schedules the next, giving a one-second tick on the main queue; statusRefresh_
    // always holds the latest pending run. The chain stops once the front end is gone or there is
    // no menu.
    statusRefresh_ = platform_.queues->main()->asyncAfter(kStatusRefreshInterval, [weak] {
        auto self = weak.lock();
        if (!self || !self->menu_) return;
        self->menu_->refreshStatusLine();
        // When refresh() returns true, the tunnel is treated as dead: the event is logged, the
        // menu and notifications show the server as lost, and the tunnels are disconnected. The
        // tick goes on afterwards.
        if (self->notifications_ && self->notifications_->refresh()) {
            // No handshake for longer than a session may live: the tunnel carries nothing.
            self->platform_.failureLog->write("Tunnel: no handshake for longer than a session lives; switched off");
            self->tellServerLost();
            self->webFrontEnd_()->disconnectTunnels();
        }
        self->scheduleStatusRefresh();
    });
}

void TunnelFrontEnd::createStatusUI(std::shared_ptr<TunnelList> list) {
    // Only a TunnelsManager is accepted. Any other TunnelList leaves the status UI uncreated and
    // tunnelsManager() null.
    manager_ = std::dynamic_pointer_cast<TunnelsManager>(list);
    if (!manager_) return;
    menu_ = std::make_shared<StatusMenu>(manager_, platform_.bundle);
    // Delegates stored by an earlier setDelegates are applied here. A later setDelegates only
    // updates the stored fields, not this menu.
    menu_->setWindowDelegate(windowDelegate_);
    menu_->setApplicationDelegate(applicationDelegate_);
    // One stats reader serves both the menu and the notifications. It returns nullopt for a tunnel
    // with no provider or with an empty identifier.
    auto stats = [](const TunnelContainer& tunnel) -> std::optional<TunnelStatsRecord> {
        const auto& provider = tunnel.tunnelProvider();
        if (!provider || provider->identifier().empty()) return std::nullopt;
        return readTunnelStats(providerStatusDir(), provider->identifier());
    };
    auto now = [clock = platform_.clock] { return clock->wallNow(); };
    menu_->setStatsReader(stats, now);
    // The refresh chain starts only after the stats reader is set, because each tick reads through
    // it.
    scheduleStatusRefresh();
    item_ = StatusItemController::create(platform_.queues->main(), *platform_.bundle, *platform_.statusBar);
    item_->setMenu(menu_);
    notifications_ = std::make_shared<TunnelNotifications>(platform_.desktopNotifier, platform_.bundle,
                                                           manager_->busyTunnel(), stats, now);
    std::weak_ptr<TunnelFrontEnd> weak = weak_from_this();
    TunnelsTrackerHooks hooks;
    hooks.main = platform_.queues->main();
    hooks.bundle = platform_.bundle;
    hooks.standardDefaults = platform_.standardDefaults;
    hooks.state = &state_;
    hooks.presentAlert = [weak](const AlertText& alert, std::function<void()> onPresented) {
        if (auto self = weak.lock()) self->presentAlert(alert.title, alert.message, std::move(onPresented));
    };
    // The opener and the failure log are captured by value, so this hook works without the front
    // end.
    hooks.openNetworkSettings = [open = ports_.openNetworkSettings, failures = platform_.failureLog] {
        if (!open()) failures->write("Tunnel: cannot open the network settings");
    };
    hooks.disconnectTunnels = [weak] {
        if (auto self = weak.lock()) self->webFrontEnd_()->disconnectTunnels();
    };
    hooks.startPeriodicCheck = [weak] {
        if (auto self = weak.lock()) self->monitor()->networkFailureMon(false);
    };
    // The update check runs even when the front end is already gone; only the page update needs
    // it.
    hooks.updatePage = [weak] {
        if (auto self = weak.lock()) self->webFrontEnd_()->updateCountryDisplay();
        if (auto updater = Updater::shared()) updater->checkForUpdates();
    };
    // notifications_ is set above, before the tracker that calls this hook is made.
    hooks.currentTunnelChanged = [weak](const std::shared_ptr<TunnelContainer>& tunnel) {
        if (auto self = weak.lock()) self->notifications_->setCurrentTunnel(tunnel);
    };
    // The tracker comes last, after every part its hooks and setters reach.
    tracker_ = TunnelsTracker::create(manager_, std::move(hooks));
    tracker_->setStatusMenu(menu_);
    tracker_->setStatusItemController(item_);
}

}  // namespace quilvex

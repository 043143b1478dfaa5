/*
 * Opens the GTK desktop: it opens the window UI with the bundle's icon, moves the main queue onto
 * GLib's loop, and puts the tray status bar and notifier on the platform. It returns a front end
 * with the UI, a WebKit engine whose data and cache sit under the user's folders, and two
 * callbacks that reach the UI.
 */
#include "app/program/Desktop.h"

#include "platform/StartupTrace.h"
#include "platform/gtk/DesktopUI.h"
#include "platform/gtk/WebKitEngine.h"
#include "platform/tray/IndicatorStatusBar.h"
#include "platform/tray/LibnotifyNotifier.h"

namespace quilvex {

std::optional<DesktopFrontEnd> openGtkDesktop(Platform& platform, std::string& why) {
    DesktopUI::Options options;
    options.defaults = platform.standardDefaults;
    if (auto icon = platform.bundle->resource("images/AppIcon.png")) options.iconFile = *icon;
    auto ui = DesktopUI::open(std::move(options), why);
    // On failure `why` is filled by DesktopUI::open, and the platform's queues, tray and notifier
    // stay untouched.
    if (!ui) return std::nullopt;
    startupStep("desktop: GTK and window");
    // The program's queues are AsioQueues; GTK runs on GLib's loop, so the main queue moves there.
    if (auto* queues = dynamic_cast<AsioQueues*>(platform.queues.get())) queues->runMainOnGLib();
    // The tray icon and notifications of the session, taken by the shell's services.
    auto name = platform.bundle->localizedString("macMenuTitle");
    // Without a bundle identifier, a fixed one is used.
    platform.statusBar = std::make_shared<IndicatorStatusBar>(
        platform.bundle->bundleIdentifier().value_or("com.dravenholt.quilvex"), name);
    platform.desktopNotifier = std::make_shared<LibnotifyNotifier>(
        name, platform.bundle->resource("images/AppIcon.png").value_or(std::filesystem::path()), platform.failureLog);
    startupStep("desktop: tray and notifier");
    DesktopFrontEnd desktop;
    desktop.ui = ui;
    desktop.webEngine = std::make_shared<WebKitEngine>(
        platform.queues->main(),
        WebKitEngine::Folders{platform.locations.dataDir / "webkit", platform.locations.appCachesDir() / "webkit"});
    // The callbacks hold the UI weakly, so they do not keep the window alive. Once it is gone, a
    // handler is dropped and a snapshot answers "no window".
    std::weak_ptr<DesktopUI> weak = ui;
    desktop.setMenuActionHandler = [weak](std::function<void(const std::string&)> handler) {
        if (auto u = weak.lock()) u->setMenuActionHandler(std::move(handler));
    };
    desktop.snapshot = [weak](const std::filesystem::path& file) -> std::optional<std::string> {
        auto u = weak.lock();
        if (!u) return "no window";
        return u->snapshot(file);
    };
    return desktop;
}

}  // namespace quilvex

/*
 * Puts a tray indicator and a libnotify notifier into the platform, both named by the localized
 * menu title, falling back to a fixed identifier and an empty icon path when these are missing.
 */
#include "app/production/DesktopTray.h"

#include "platform/tray/IndicatorStatusBar.h"
#include "platform/tray/LibnotifyNotifier.h"

namespace quilvex {

void useDesktopTray(Platform& platform) {
    const Bundle& bundle = *platform.bundle;
    auto name = bundle.localizedString("macMenuTitle");
    platform.statusBar =
        std::make_shared<IndicatorStatusBar>(bundle.bundleIdentifier().value_or("com.dravenholt.quilvex"), name);
    platform.desktopNotifier = std::make_shared<LibnotifyNotifier>(
        name, bundle.resource("images/AppIcon.png").value_or(std::filesystem::path()), platform.failureLog);
}

}  // namespace quilvex

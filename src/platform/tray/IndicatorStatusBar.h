#pragma once
// The tray with a display: each status item is an Ayatana application indicator, which the
// desktop's tray host reads over D-Bus as a StatusNotifierItem (org.kde.StatusNotifierItem with
// a com.canonical.dbusmenu menu). Needs GTK initialised; the indicator answers the host from
// the GLib main loop of the thread that made it, which must be the main queue.
#include "platform/StatusItem.h"

#include <string>

namespace quilvex {

class IndicatorStatusBar final : public StatusBar {
public:
    // `id` names the indicator for the tray host (the application's identifier); `title` is the
    // item's readable name (tooltips, accessibility).
    IndicatorStatusBar(std::string id, std::string title);
    std::shared_ptr<StatusItem> createStatusItem() override;

private:
    std::string id_;
    std::string title_;
    int made_ = 0;
};

}  // namespace quilvex

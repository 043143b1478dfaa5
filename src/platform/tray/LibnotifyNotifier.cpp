/*
 * Shows desktop notifications through libnotify, initialising it on first use. One
 * NotifyNotification is kept per notification id in shown_; a repeated id updates and shows that
 * same object again. Failures to start or to show are written to the failure log and otherwise
 * ignored.
 */
#include "platform/tray/LibnotifyNotifier.h"

#include <libnotify/notify.h>

namespace quilvex {

LibnotifyNotifier::LibnotifyNotifier(std::string appName, std::filesystem::path icon,
                                     std::shared_ptr<FailureLog> failures)
    : appName_(std::move(appName)), icon_(icon.string()), failures_(std::move(failures)) {}

LibnotifyNotifier::~LibnotifyNotifier() {
    // Releases every notification object kept in shown_; entries are never removed before this.
    for (auto& [id, notification] : shown_) g_object_unref(notification);
}

void LibnotifyNotifier::show(const DesktopNotification& n) {
    if (!notify_is_initted() && !notify_init(appName_.c_str())) {
        failures_->write("Notifications: libnotify did not start");
        return;
    }
    const char* icon = icon_.empty() ? nullptr : icon_.c_str();
    // For a new id, operator[] inserts a null entry, which the branch below fills with a new
    // notification.
    auto& notification = shown_[n.id];
    if (notification) {
        notify_notification_update(notification, n.title.c_str(), n.body.c_str(), icon);
    } else {
        notification = notify_notification_new(n.title.c_str(), n.body.c_str(), icon);
        notify_notification_set_app_name(notification, appName_.c_str());
    }
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        failures_->write(std::string("Notifications: not shown: ") + (error ? error->message : "no reason given"));
        if (error) g_error_free(error);
    }
}

}  // namespace quilvex

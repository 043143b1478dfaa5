#pragma once
// Desktop notifications: the short messages a desktop shows in a corner (the tunnel connected
// or disconnected, an update ready). A notification with the id of one still on screen replaces
// it. Adapters: libnotify in tray/ with a display, HeadlessNotifier without one and in tests.
// Main thread only; a notification that cannot be shown is dropped (it never blocks the user).
#include <string>

namespace quilvex {

struct DesktopNotification {
    std::string id;  // e.g. "tunnel", "update": one on screen per id
    std::string title;
    std::string body;

    bool operator==(const DesktopNotification&) const = default;
};

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    virtual void show(const DesktopNotification& notification) = 0;
};

}  // namespace quilvex

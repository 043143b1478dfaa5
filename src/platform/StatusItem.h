#pragma once
// The tray icon of the desktop session (a StatusNotifierItem on Linux) and its menu. The shell's
// StatusItemController owns one item and pushes every image change into it; the status menu
// pushes its entries whenever a title changes. Adapters: the indicator in tray/ with a display,
// HeadlessStatusBar (HeadlessStatusItem.h) without one and in tests. Main thread only, including
// the action handler's calls.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quilvex {

struct StatusItemMenuEntry {
    std::string title;
    std::string action;  // reported to the action handler when picked; "" for none
    bool enabled = true;
    bool hidden = false;
    bool separator = false;

    bool operator==(const StatusItemMenuEntry&) const = default;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Shows a PNG file as the icon. Called again for every change, animation frames included,
    // so an adapter keeps the call cheap when only the file changes. A symbolic version beside
    // it ("<name>-symbolic.svg": one colour, recoloured by the panel to suit its background) is
    // shown instead where the tray takes icons by name.
    virtual void setImage(const std::filesystem::path& file) = 0;
    // The text shown when the pointer rests on the icon (the status line).
    virtual void setToolTip(const std::string& text) = 0;
    // Replaces the menu; called again whenever an entry's title or state changes.
    virtual void setMenu(const std::string& title, const std::vector<StatusItemMenuEntry>& entries) = 0;
    // `handler` receives the action of each entry the user picks; at most one handler at a time.
    virtual void setActionHandler(std::function<void(const std::string& action)> handler) = 0;
};

class StatusBar {
public:
    virtual ~StatusBar() = default;
    // A new item, shown in the tray until it is released.
    virtual std::shared_ptr<StatusItem> createStatusItem() = 0;
};

}  // namespace quilvex

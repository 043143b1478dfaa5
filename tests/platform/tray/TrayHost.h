#pragma once
// The desktop's tray host for tests: a StatusNotifierWatcher on the session bus that learns
// where an item registered, and reads the item's properties and menu over D-Bus the way a
// desktop panel does (org.kde.StatusNotifierItem, com.canonical.dbusmenu). Main thread; reads
// let the default main context run, so the item may live in the same process.
#include "BusService.h"

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace quilvex::testing {

// One top-level entry of an item's menu as the host sees it.
struct Shown {
    int id = 0;  // the host's handle for clicks; not compared
    std::string label;
    bool separator = false, enabled = true, visible = true;
    bool operator==(const Shown& o) const {
        return label == o.label && separator == o.separator && enabled == o.enabled && visible == o.visible;
    }
};
std::ostream& operator<<(std::ostream& out, const Shown& s);

class TrayHost {
public:
    TrayHost();

    bool registered();
    // The item's string and object-path properties (IconName, IconThemePath, Status, Title, Menu...).
    std::map<std::string, std::string> properties();
    // The item's top-level menu entries; empty when it cannot be read.
    std::vector<Shown> menu();
    // The host's click on entry `id`. False when the item did not take it.
    bool click(int id);

private:
    std::pair<std::string, std::string> where();

    std::mutex mutex_;
    std::string service_, path_;
    BusService watcher_;
};

}  // namespace quilvex::testing

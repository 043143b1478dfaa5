#pragma once
// The tray icon as a panel draws it: the icon named by the item, looked up in its icon theme
// path the way a GTK panel looks icons up, a symbolic one coloured with the panel's foreground,
// drawn on a light and on a dark panel and written as PNG files. Needs GTK initialised.
#include <filesystem>
#include <optional>
#include <string>

namespace quilvex::testing {

struct PanelContrast {
    // The largest difference in brightness (0...255) between an icon pixel and the panel's
    // background, on each panel: an icon that can be seen has a large one on both.
    int light = 0, dark = 0;
};

// Writes `<stem>-light.png` and `<stem>-dark.png`; nullopt when the icon cannot be loaded.
std::optional<PanelContrast> shootOnPanels(const std::filesystem::path& iconThemePath, const std::string& iconName,
                                           const std::filesystem::path& stem);

}  // namespace quilvex::testing

/*
 * Builds the main menu tree and the about panel's version text from a bundle. Every menu entry
 * goes through item, which looks up its localized title. The result is a top-level menu whose two
 * untitled items hold the application submenu and the window submenu. aboutText puts the string
 * from aboutVersion into the localized format.
 */
#include "app/MainMenu.h"

#include "platform/LocalizationKey.h"

namespace quilvex {

namespace {

// An empty key gives an empty title without a bundle lookup. The key itself is kept as titleKey
// next to the looked-up title.
MenuItem item(const Bundle& b, std::string key, std::string action, std::string keyEq,
              std::vector<std::string> modifiers, std::string target) {
    MenuItem i;
    i.title = key.empty() ? "" : b.localizedString(key);
    i.titleKey = std::move(key);
    i.action = std::move(action);
    i.keyEquivalent = std::move(keyEq);
    i.modifiers = std::move(modifiers);
    i.target = std::move(target);
    return i;
}

MenuItem separator() {
    MenuItem i;
    i.separator = true;
    return i;
}

}  // namespace

std::shared_ptr<Menu> makeMainMenu(const Bundle& b) {
    auto app = std::make_shared<Menu>();
    app->items = {
        item(b, localizationKey("macMenuAbout"), "aboutClicked", "", {}, "delegate"),
        separator(),
        item(b, localizationKey("macMenuHideApp"), "hide:", "h", {"Command"}, "application"),
        item(b, localizationKey("macMenuHideOtherApps"), "hideOtherApplications:", "h", {"Option", "Command"},
             "application"),
        item(b, localizationKey("macMenuShowAllApps"), "unhideAllApplications:", "", {}, "application"),
        separator(),
        item(b, localizationKey("macMenuQuit"), "quit", "q", {"Command"}, ""),
    };
    auto window = std::make_shared<Menu>();
    // The window submenu's own title is looked up by its plain key, not through localizationKey
    // like the entries.
    window->title = b.localizedString("macMenuWindow");
    window->items = {
        item(b, localizationKey("macMenuMinimize"), "performMiniaturize:", "m", {"Command"}, ""),
        item(b, localizationKey("macMenuZoom"), "performZoom:", "", {}, ""),
        separator(),
        // The system supplies the full-screen wording.
        item(b, "", "toggleFullScreen:", "f", {"Control", "Command"}, ""),
    };
    // The top-level items carry no title or action, only a submenu each: first the application
    // menu, then the window menu.
    auto main = std::make_shared<Menu>();
    MenuItem appItem;
    appItem.submenu = app;
    MenuItem windowItem;
    windowItem.submenu = window;
    main->items = {appItem, windowItem};
    return main;
}

std::string aboutVersion(const Bundle& b) {
    std::string version = b.infoString("CFBundleShortVersionString").value_or("Unknown");
    // The build is appended to whatever the short version gave, so a missing short version with
    // build 45 gives "Unknown (45)"; short version 2.1 without a build gives "2.1".
    if (auto build = b.infoString("CFBundleVersion")) version += " (" + *build + ")";
    return version;
}

std::string aboutText(const Bundle& b) {
    return formatLocalized(b.localizedString("macAppVersion (%@)"), {aboutVersion(b)});
}

}  // namespace quilvex

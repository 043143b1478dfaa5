/*
 * Checks the main menu built from a bundle's localized strings, the about panel's version text,
 * how ErrorPresenter chooses between a modal alert and a sheet, and that ExceptionCatcher swallows
 * only PlatformException. Each test builds its own TestPlatform or HeadlessUI, and writes a
 * Localizable.strings file into the bundle where translated text is needed.
 */
#include "app/ErrorPresenter.h"
#include "app/ExceptionCatcher.h"
#include "app/MainMenu.h"
#include "fakes/TestPlatform.h"
#include "platform/Files.h"
#include "platform/HeadlessUI.h"

#include <gtest/gtest.h>

namespace quilvex::testing {
namespace {

TEST(MainMenu, HasTheApplicationAndWindowSubmenus) {
    TestPlatform tp;
    // Only two keys get translations; every other menu title falls back to its key.
    writeFileAtomically(tp.bundleRoot() / "Contents/Resources/en.lproj/Localizable.strings",
                        "\"macMenuQuit\" = \"Quit Quilvex\";\n\"macMenuWindow\" = \"Window\";\n");
    Bundle bundle(tp.bundleRoot(), "en");
    auto menu = makeMainMenu(bundle);
    // Two top-level items, both untitled and without action or key, each carrying a submenu.
    ASSERT_EQ(menu->items.size(), 2u);
    for (const auto& top : menu->items) {
        EXPECT_EQ(top.title, "");
        EXPECT_EQ(top.action, "");
        EXPECT_EQ(top.keyEquivalent, "");
        ASSERT_TRUE(top.submenu);
    }
    struct Row {
        bool separator;
        std::string key, action, keyEq;
        std::vector<std::string> modifiers;
        std::string target;
    };
    // Items are compared in order; for a separator, only the separator flag is checked. An empty
    // target means the item has no fixed target.
    auto check = [](const Menu& m, const std::vector<Row>& rows) {
        ASSERT_EQ(m.items.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& it = m.items[i];
            EXPECT_EQ(it.separator, rows[i].separator) << i;
            if (it.separator) continue;
            EXPECT_EQ(it.titleKey, rows[i].key) << i;
            EXPECT_EQ(it.action, rows[i].action) << i;
            EXPECT_EQ(it.keyEquivalent, rows[i].keyEq) << i;
            EXPECT_EQ(it.modifiers, rows[i].modifiers) << i;
            EXPECT_EQ(it.target, rows[i].target) << i;
        }
    };
    // Seven rows: About, a separator, three hide items, a separator, then Quit at index 6.
    check(*menu->items[0].submenu, {
        {false, "macMenuAbout", "aboutClicked", "", {}, "delegate"},
        {true, "", "", "", {}, ""},
        {false, "macMenuHideApp", "hide:", "h", {"Command"}, "application"},
        {false, "macMenuHideOtherApps", "hideOtherApplications:", "h", {"Option", "Command"}, "application"},
        {false, "macMenuShowAllApps", "unhideAllApplications:", "", {}, "application"},
        {true, "", "", "", {}, ""},
        {false, "macMenuQuit", "quit", "q", {"Command"}, ""},
    });
    // The full-screen item has no title key and uses Control-Command-F.
    check(*menu->items[1].submenu, {
        {false, "macMenuMinimize", "performMiniaturize:", "m", {"Command"}, ""},
        {false, "macMenuZoom", "performZoom:", "", {}, ""},
        {true, "", "", "", {}, ""},
        {false, "", "toggleFullScreen:", "f", {"Control", "Command"}, ""},
    });
    EXPECT_EQ(menu->items[1].submenu->title, "Window");
    EXPECT_EQ(menu->items[0].submenu->items[6].title, "Quit Quilvex");
    // A key without a translation shows as itself.
    EXPECT_EQ(menu->items[0].submenu->items[0].title, "macMenuAbout");
}

// The short version comes first, with the build in parentheses. "Unknown" stands in when the short
// version is missing, and the parentheses are dropped when the build is missing.
TEST(AboutPanel, VersionText) {
    struct Case {
        std::map<std::string, std::string> info;
        std::string expected;
    } cases[] = {
        {{{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "45"}}, "2.1 (45)"},
        {{{"CFBundleShortVersionString", "2.1"}}, "2.1"},
        {{{"CFBundleVersion", "45"}}, "Unknown (45)"},
        {{}, "Unknown"},
    };
    for (const auto& c : cases) {
        TestPlatform tp(c.info);
        EXPECT_EQ(aboutVersion(*tp.platform.bundle), c.expected);
    }
    TestPlatform tp;
    // The translation's %@ takes the version text. The bundle has no strings file for "en", so
    // there the key itself acts as the format.
    writeFileAtomically(tp.bundleRoot() / "Contents/Resources/zh-Hans.lproj/Localizable.strings",
                        "/* about */\n\"macAppVersion (%@)\" = \"Quilvex 版本 %@\";\n");
    EXPECT_EQ(aboutText(Bundle(tp.bundleRoot(), "zh-Hans")), "Quilvex 版本 2.1 (45)");
    EXPECT_EQ(aboutText(Bundle(tp.bundleRoot(), "en")), "macAppVersion (2.1 (45))");
}

TEST(AboutPanel, ShownThroughTheUI) {
    HeadlessUI ui;
    TestPlatform tp;
    ui.showAboutPanel(aboutText(*tp.platform.bundle), "", "");
    ASSERT_EQ(ui.aboutPanels().size(), 1u);
}

// Without a source window, the alert is modal, and both callbacks run before presentAlert returns,
// presented first.
TEST(ErrorPresenter, ModalWithoutASourceRunsCallbacksInOrder) {
    HeadlessUI ui;
    std::vector<std::string> order;
    ErrorPresenter::presentAlert(ui, "Title", "Message", nullptr, [&] { order.push_back("presented"); },
                                 [&] { order.push_back("dismissed"); });
    ASSERT_EQ(ui.modalAlerts().size(), 1u);
    EXPECT_EQ(ui.modalAlerts()[0].messageText, "Title");
    EXPECT_EQ(ui.modalAlerts()[0].informativeText, "Message");
    EXPECT_EQ(order, (std::vector<std::string>{"presented", "dismissed"}));
}

// With a visible window, the alert becomes a sheet and the program is activated once. The
// dismissed callback waits until the sheet is dismissed.
TEST(ErrorPresenter, SheetOnAVisibleWindowDismissesLater) {
    HeadlessUI ui;
    auto window = std::static_pointer_cast<HeadlessWindow>(ui.createWindow({}));
    window->makeKeyAndOrderFront();
    std::vector<std::string> order;
    ErrorPresenter::presentAlert(ui, "T", "M", window, [&] { order.push_back("presented"); },
                                 [&] { order.push_back("dismissed"); });
    EXPECT_TRUE(ui.modalAlerts().empty());
    EXPECT_TRUE(window->hasAttachedSheet());
    EXPECT_EQ(ui.activations(), 1);
    EXPECT_EQ(order, std::vector<std::string>{"presented"});
    EXPECT_TRUE(window->dismissSheet());
    EXPECT_EQ(order, (std::vector<std::string>{"presented", "dismissed"}));
    EXPECT_FALSE(window->hasAttachedSheet());
}

// Only PlatformException is logged and swallowed; other exception types propagate and log nothing.
// A block that does not throw runs exactly once.
TEST(ExceptionCatcher, SwallowsOnlyThePlatformException) {
    RecordingSystemLog log;
    bool after = false;
    ExceptionCatcher::tryBlock([] { throw PlatformException("NSInternalInconsistencyException", "task finished"); }, log);
    // Reaching this line shows that control returned normally after the swallowed exception.
    after = true;
    EXPECT_TRUE(after);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].message,
              "Suppressed a WebKit crash: NSInternalInconsistencyException: task finished");
    EXPECT_THROW(ExceptionCatcher::tryBlock([] { throw std::runtime_error("other"); }, log), std::runtime_error);
    EXPECT_THROW(ExceptionCatcher::tryBlock([] { throw 7; }, log), int);
    EXPECT_EQ(log.entries().size(), 1u);
    int ran = 0;
    ExceptionCatcher::tryBlock([&] { ++ran; }, log);
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quilvex::testing

// The tray adapters against their real peers on a private session bus: this test is the tray
// host (a StatusNotifierWatcher that reads the item and its menu over D-Bus) and the
// notification server. Needs a display for GTK (run under xvfb-run).
#include "BusService.h"
#include "NotificationServer.h"
#include "TrayHost.h"

#include "fakes/TempDir.h"
#include "platform/tray/IndicatorStatusBar.h"
#include "platform/tray/LibnotifyNotifier.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace quilvex {
namespace {
namespace fs = std::filesystem;
using testing::BusService;
using testing::callAndWait;
using testing::iterateUntil;
using testing::Shown;
using testing::TrayHost;

// Fixture for the GTK-backed adapters: each test asserts that GTK could open a display, so without
// one every test fails with the xvfb-run hint instead of crashing inside GTK.
class TrayAdaptersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static local makes gtk_init_check run only in the first SetUp; later tests reuse its
        // result, whether it passed or failed.
        static const bool initialised = gtk_init_check(nullptr, nullptr);
        ASSERT_TRUE(initialised) << "no display: run under xvfb-run";
    }
};

// The tray menu the tests give the item, with the status line first so a test can change only that
// text. Against the expected list in the first test, the third flag shows as the host's enabled,
// the fifth as its separator, and an entry with the fourth flag set is seen as hidden.
std::vector<StatusItemMenuEntry> statusMenu(const std::string& statusLine) {
    return {{statusLine, "", false, false, false},        {"", "", false, true, false},
            {"", "", true, false, true},                  {"Open Quilvex", "manageTunnelsClicked", true, false, false},
            {"", "", true, false, true},                  {"About Quilvex", "aboutClicked", true, false, false},
            {"Quit Quilvex", "quit", true, false, false}};
}

// Icons are copied into a temporary directory so the item's theme path holds only these three
// files. The host then has to find the item's name and menu over the bus, update them in place,
// and route a click back to the handler.
TEST_F(TrayAdaptersTest, TrayHostSeesTheImageAndMenuAndItsClickReachesTheHandler) {
    testing::TempDir dir;
    const fs::path images = dir.path() / "images";
    fs::create_directories(images);
    // The symbolic SVG sits beside only the dimmed PNG, so only the dimmed image should be
    // reported by its symbolic name.
    for (auto name : {"StatusBarIcon.png", "StatusBarIconDimmed.png", "StatusBarIconDimmed-symbolic.svg"})
        fs::copy_file(fs::path(QUILVEX_SOURCE_DIR) / "resources/images" / name, images / name);

    TrayHost host;
    IndicatorStatusBar bar("quilvex-tray-test", "Quilvex");
    auto item = bar.createStatusItem();
    std::vector<std::string> picked;
    // Records every action string the item hands back; it is checked after the host's click.
    item->setActionHandler([&picked](const std::string& action) { picked.push_back(action); });
    item->setImage(images / "StatusBarIconDimmed.png");
    item->setMenu("Quilvex", statusMenu("Status: Disconnected"));

    // Registration happens as the main context runs, so iterateUntil keeps iterating it until the
    // watcher has recorded where the item lives.
    ASSERT_TRUE(iterateUntil([&] { return host.registered(); })) << "the item never registered with the tray host";
    auto props = host.properties();
    // The symbolic version where there is one, for the panel to colour.
    EXPECT_EQ(props["IconName"], "StatusBarIconDimmed-symbolic");
    // The theme path is the images directory itself, so a panel looks IconName up there.
    EXPECT_EQ(props["IconThemePath"], images.string());
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["Title"], "Quilvex");
    ASSERT_FALSE(props["Menu"].empty());

    // Ids are left 0 because Shown's equality ignores them. The status line is expected disabled,
    // and the second entry hidden.
    const std::vector<Shown> expected = {
        {0, "Status: Disconnected", false, false, true}, {0, "", false, false, false}, {0, "", true, true, true},
        {0, "Open Quilvex", false, true, true},          {0, "", true, true, true},    {0, "About Quilvex", false, true, true},
        {0, "Quit Quilvex", false, true, true}};
    std::vector<Shown> shown;
    // The assignment inside the lambda keeps the last menu read, so a timeout prints what the host
    // actually saw.
    EXPECT_TRUE(iterateUntil([&] { return (shown = host.menu()) == expected; }))
        << ::testing::PrintToString(shown);

    // The image, the status line and the tooltip change in place.
    item->setImage(images / "StatusBarIcon.png");
    item->setMenu("Quilvex", statusMenu("Status: Connected"));
    item->setToolTip("Status: Connected");
    // No symbolic file exists for StatusBarIcon, so the plain name is expected, without its
    // extension.
    EXPECT_TRUE(iterateUntil([&] { return host.properties()["IconName"] == "StatusBarIcon"; }));
    // The title joins the menu title and the tooltip with an en dash: "Quilvex" and "Status:
    // Connected" give "Quilvex – Status: Connected".
    EXPECT_TRUE(iterateUntil([&] { return host.properties()["Title"] == "Quilvex \u2013 Status: Connected"; }));
    EXPECT_TRUE(iterateUntil([&] {
        shown = host.menu();
        return !shown.empty() && shown[0].label == "Status: Connected";
    })) << ::testing::PrintToString(shown);

    // The host's click on "Open Quilvex".
    ASSERT_EQ(shown.size(), expected.size());
    // Index 3 is "Open Quilvex". Its id comes from the host's latest read, not from the expected
    // list, whose ids are all 0.
    ASSERT_TRUE(host.click(shown[3].id));
    EXPECT_TRUE(iterateUntil([&] { return !picked.empty(); }));
    // Exactly one action reached the handler, and it is that entry's action string from
    // statusMenu.
    EXPECT_EQ(picked, std::vector<std::string>{"manageTunnelsClicked"});
}

// The test server on the bus records each Notify call. The first two shows share the first field
// "tunnel", and the third has its own.
TEST_F(TrayAdaptersTest, ANotificationReplacesTheOneOfItsIdOnScreen) {
    testing::NotificationServer server;
    auto failures = std::make_shared<FailureLog>();
    std::vector<std::string> lines;
    failures->attach([&lines](std::string_view l) { lines.emplace_back(l); });
    LibnotifyNotifier notifier("Quilvex", {}, failures);
    notifier.show({"tunnel", "Quilvex connected", "The VPN tunnel is on."});
    notifier.show({"tunnel", "Quilvex disconnected", "The VPN tunnel is off."});
    notifier.show({"update", "A new version of Quilvex is ready", "Quilvex restarts to finish the update."});

    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].appName, "Quilvex");
    EXPECT_EQ(calls[0].summary, "Quilvex connected");
    EXPECT_EQ(calls[0].body, "The VPN tunnel is on.");
    // In the notification protocol, a replaces id of 0 asks for a new notification.
    EXPECT_EQ(calls[0].replaces, 0u);
    EXPECT_EQ(calls[1].summary, "Quilvex disconnected");
    EXPECT_EQ(calls[1].replaces, calls[0].id) << "the tunnel's notification is replaced";
    EXPECT_EQ(calls[2].replaces, 0u) << "the update's is one of its own";
    // A server was present, so no failure line was logged.
    EXPECT_TRUE(lines.empty());
}

// No NotificationServer is created here, so the show cannot reach one. The failure must end up as
// exactly one logged line.
TEST_F(TrayAdaptersTest, WithoutANotificationServerOnlyALineIsLeft) {
    auto failures = std::make_shared<FailureLog>();
    std::vector<std::string> lines;
    failures->attach([&lines](std::string_view l) { lines.emplace_back(l); });
    LibnotifyNotifier notifier("Quilvex", {}, failures);
    notifier.show({"tunnel", "Quilvex connected", "The VPN tunnel is on."});
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the prefix.
    EXPECT_EQ(lines[0].rfind("Notifications: not shown: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace quilvex

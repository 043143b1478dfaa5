// The whole product on one desktop, as a user meets it: the demo service on loopback, the real
// quilvex program with its window and WebKitGTK web view on an X display of its own, a tray
// host reading its status item over D-Bus, and the user's keyboard and mouse (xdotool). Every
// step leaves a screenshot in the test's output folder (build/tests/desktop/output/<test>/).
#include "DemoTestSupport.h"
#include "NotificationServer.h"
#include "PanelShot.h"
#include "TrayHost.h"

#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace quilvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::iterateUntil;
using testing::runProgram;

const std::string kClient = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvex";
const std::string kCtl = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl";
const std::string kDemo = std::string(QUILVEX_BINARY_DIR) + "/tools/demo-service/quilvex-demo-service";

// The demo site's connect button: green to connect, red to disconnect.
constexpr const char* kConnectGreen = "#1f8a4c";
constexpr const char* kDisconnectRed = "#b3261e";
// The demo site's page background: a service page fills most of the window with it.
constexpr const char* kSiteBackground = "#f4f6f9";
constexpr long kPagePixels = 40000;
// How many pixels of a colour make the button: it is far larger than this, text is far smaller.
constexpr long kButtonPixels = 800;

// How long the instrumented client may take for a step on a busy machine.
constexpr auto kPatience = 90s;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

class DesktopEndToEndTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path out;
    std::vector<std::string> user;
    std::map<std::string, std::string> banner;
    std::unique_ptr<ChildProcess> demo, client;
    std::unique_ptr<testing::TrayHost> tray;
    std::unique_ptr<testing::NotificationServer> notifications;
    std::string window;
    int scratch = 0;

    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        out = fs::path(QUILVEX_BINARY_DIR) / "tests/desktop/output" / info->name();
        fs::remove_all(out);
        fs::create_directories(out);
        for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                 {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}, {"XDG_STATE_HOME", "state"}}) {
            fs::create_directories(dir / "user" / sub);
            fs::permissions(dir / "user" / sub, fs::perms::owner_all);
            user.push_back(std::string(name) + "=" + (dir / "user" / sub).string());
        }
        tray = std::make_unique<testing::TrayHost>();
        notifications = std::make_unique<testing::NotificationServer>();
    }
    void TearDown() override {
        if (client && client->started()) {
            int status = client->stop(SIGTERM, kPatience);
            std::ofstream(out / "client.log") << client->output();
            EXPECT_EQ(status, 0) << "the client ends through its tear-down; its output is in " << (out / "client.log");
        }
        if (demo) demo->stop(SIGTERM);
        // The client's and the provider's ring logs beside the pictures, as text.
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir / "user", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() == "tunnel-log.bin")
                runProgram(kCtl, {"log", "dump", it->path().string(), (out / "ring.log").string()}, user, dir / "dump.out");
    }

    // Without `tunnelPeer` the demo's tunnels lead nowhere: the client's connection check after
    // a connect then finds no server and switches the tunnel off again a few seconds later.
    void startDemo(const std::vector<std::string>& extra = {}, bool tunnelPeer = false) {
        auto bundle = testing::makeBundle(dir / "dist");
        std::vector<std::string> args = {"--state", (dir / "demo").string(), "--bundle", bundle.string(), "--site-port", "0"};
        if (!tunnelPeer) args.push_back("--no-tunnel-peer");
        args.insert(args.end(), extra.begin(), extra.end());
        demo = std::make_unique<ChildProcess>(kDemo, args, std::vector<std::string>{}, dir / "demo.out");
        ASSERT_TRUE(demo->waitForOutput("\nready\n", kPatience)) << demo->output();
        std::istringstream lines(demo->output());
        for (std::string l; std::getline(lines, l);) {
            auto space = l.find(' ');
            if (space != std::string::npos) banner[l.substr(0, space)] = l.substr(space + 1);
        }
    }
    void startClient() {
        client = std::make_unique<ChildProcess>(kClient, std::vector<std::string>{"--deployment", banner["deployment"]},
                                                user, out / "client.out");
        ASSERT_TRUE(client->started());
        // The window of the client's process (GTK names its process on the window): the tall one.
        ASSERT_TRUE(waitFor([&] {
            window.clear();
            for (const auto& [id, height] : windows())
                if (height >= 700) window = id;
            return !window.empty();
        })) << "no window: " << client->output();
    }
    // The client's visible windows and their heights.
    std::vector<std::pair<std::string, int>> windows() {
        std::vector<std::pair<std::string, int>> found;
        auto ids = x("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(client->pid())});
        std::istringstream lines(ids.output);
        for (std::string id; std::getline(lines, id);) {
            auto g = x("xdotool", {"getwindowgeometry", id}).output;
            auto at = g.find("Geometry: ");
            int w = 0, h = 0;
            if (at != std::string::npos) std::sscanf(g.c_str() + at, "Geometry: %dx%d", &w, &h);
            found.emplace_back(id, h);
        }
        return found;
    }
    // A new user without the update helper is shown how to install it, once, in a dialog of its
    // own: the user reads it and presses its button.
    void dismissDialogs() {
        for (const auto& [id, height] : windows()) {
            if (id == window) continue;
            shot("0-dialog");
            x("xdotool", {"windowfocus", "--sync", id});
            x("xdotool", {"key", "Return"});
        }
    }

    testing::Finished x(const std::string& tool, const std::vector<std::string>& args) {
        return runProgram("/usr/bin/" + tool, args, {}, dir / ("x" + std::to_string(scratch++) + ".out"));
    }
    testing::Finished ctl(const std::vector<std::string>& args) {
        return runProgram(kCtl, args, user, dir / ("ctl" + std::to_string(scratch++) + ".out"), kPatience);
    }
    fs::path shot(const std::string& name) {
        auto file = out / (name + ".png");
        auto r = x("import", {"-window", window, file.string()});
        EXPECT_EQ(r.status, 0) << r.output;
        return file;
    }
    // Where a colour covers the window: pixel count and the centre of its bounding box.
    struct Area {
        long pixels = 0;
        int x = 0, y = 0;
    };
    Area colour(const fs::path& png, const char* rgb) {
        auto r = x("convert", {png.string(), "-alpha", "off", "-fill", "black", "+opaque", rgb, "-fill", "white",
                               "-opaque", rgb, "-format", "%[fx:round(mean*w*h)] %@", "info:"});
        Area a;
        int w = 0, h = 0;
        std::sscanf(r.output.c_str(), "%ld %dx%d+%d+%d", &a.pixels, &w, &h, &a.x, &a.y);
        a.x += w / 2;
        a.y += h / 2;
        return a;
    }
    // Screenshots until the colour covers a button.
    Area waitForColour(const std::string& name, const char* rgb, long pixels = kButtonPixels) {
        Area a;
        waitFor([&] { return (a = colour(shot(name), rgb)).pixels >= pixels; });
        return a;
    }
    // The window shows a page of the service site (not the front page).
    bool servicePageShown(const std::string& name) {
        return waitForColour(name, kSiteBackground, kPagePixels).pixels >= kPagePixels;
    }
    void firstPaint() {
        ASSERT_TRUE(client->waitForOutput("quilvex: first page drawn", kPatience)) << client->output();
    }
    void click(int px, int py) {
        EXPECT_EQ(x("xdotool", {"mousemove", "--window", window, std::to_string(px), std::to_string(py), "click", "1"}).status, 0);
    }
    std::map<std::string, std::string> trayNow() {
        auto props = tray->properties();
        auto menu = tray->menu();
        props["statusLine"] = menu.empty() ? "" : menu[0].label;
        return props;
    }
    // The status line starts with `statusLine`; a connected tunnel adds its last handshake.
    bool trayShows(const std::string& icon, const std::string& statusLine) {
        return iterateUntil([&] {
            auto now = trayNow();
            return now["IconName"] == icon && now["statusLine"].starts_with(statusLine);
        }, kPatience);
    }
    // The tray's icon now, as a light and a dark panel draw it (pictures beside the others): it
    // must stand out on both.
    void panelShots(const std::string& name) {
        static const bool gtk = gtk_init_check(nullptr, nullptr);
        ASSERT_TRUE(gtk);
        auto props = tray->properties();
        auto contrast = testing::shootOnPanels(props["IconThemePath"], props["IconName"], out / ("panel-" + name));
        ASSERT_TRUE(contrast) << "cannot draw " << props["IconName"] << " from " << props["IconThemePath"];
        EXPECT_GE(contrast->light, 80) << name << " is hard to see on a light panel";
        EXPECT_GE(contrast->dark, 80) << name << " is hard to see on a dark panel";
    }
    std::string password() {
        const std::string prefix = "demo, password in ";
        std::ifstream in(banner["login"].substr(prefix.size()));
        std::string p;
        std::getline(in, p);
        return p;
    }
};

// The demo runs its tunnel peer (root: a network namespace of its own), which also answers the
// connection check the client makes at the tunnel server after connecting; without it the check
// would switch the tunnel off again while the test looks at the window.
TEST_F(DesktopEndToEndTest, LogInConnectAndDisconnectInTheWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the demo's tunnel peer runs in a network namespace";
    startDemo({"--quilvexctl", kCtl}, true);
    ASSERT_EQ(banner["tunnel-peer"].find("not running"), std::string::npos) << demo->output();
    startClient();
    firstPaint();
    shot("1-front-page");

    // The tray icon of a client without a tunnel.
    ASSERT_TRUE(iterateUntil([&] { return tray->registered(); }, kPatience)) << "no status item in the tray";
    EXPECT_TRUE(trayShows("StatusBarIconDimmed-symbolic", "Status: Disconnected")) << ::testing::PrintToString(trayNow());
    panelShots("disconnected");
    EXPECT_EQ(trayNow()["Title"], "Quilvex \u2013 Status: Disconnected") << "the tooltip is the status line";

    // Not logged in: the service's login page, its user name filled in. The keyboard from the top
    // of the page: the password field, then the form is sent.
    dismissDialogs();
    ASSERT_TRUE(servicePageShown("2-login-page")) << "the window never showed the service's login page";
    click(390, 5);
    EXPECT_EQ(x("xdotool", {"key", "--delay", "50", "Tab", "Tab"}).status, 0);
    EXPECT_EQ(x("xdotool", {"type", "--delay", "20", password()}).status, 0);
    EXPECT_EQ(x("xdotool", {"key", "Return"}).status, 0);

    // Logged in: the VPN page with its green connect button.
    auto connect = waitForColour("3-logged-in", kConnectGreen);
    ASSERT_GE(connect.pixels, kButtonPixels) << "no connect button after the log-in";

    click(connect.x, connect.y);
    auto active = ctl({"tunnel", "status", "quilvex", "--wait", "active", "--timeout-ms", "60000"});
    EXPECT_EQ(active.status, 0) << active.output;
    EXPECT_TRUE(trayShows("StatusBarIcon-symbolic", "Status: Connected · last handshake")) << ::testing::PrintToString(trayNow());
    panelShots("connected");
    // The page follows: the button turns into the red disconnect button.
    auto disconnect = waitForColour("4-connected", kDisconnectRed);
    ASSERT_GE(disconnect.pixels, kButtonPixels) << "the page did not show the tunnel up";

    click(disconnect.x, disconnect.y);
    auto inactive = ctl({"tunnel", "status", "quilvex", "--wait", "inactive", "--timeout-ms", "60000"});
    EXPECT_EQ(inactive.status, 0) << inactive.output;
    EXPECT_TRUE(trayShows("StatusBarIconDimmed-symbolic", "Status: Disconnected")) << ::testing::PrintToString(trayNow());
    EXPECT_GE(waitForColour("5-disconnected", kConnectGreen).pixels, kButtonPixels);

    // The desktop told the user both times, the second notification in place of the first.
    std::vector<testing::NotificationServer::Call> calls;
    auto tunnelCalls = [&] {
        auto all = notifications->calls();
        std::erase_if(all, [](const auto& c) { return c.summary == "Updates for this copy of Quilvex"; });
        return all;
    };
    EXPECT_TRUE(waitFor([&] { return (calls = tunnelCalls()).size() >= 2; }));
    ASSERT_EQ(calls.size(), 2u) << [&] {
        std::string all;
        for (const auto& c : calls) all += c.summary + " / " + c.body + "\n";
        return all;
    }();
    EXPECT_EQ(calls[0].summary, "Quilvex connected");
    EXPECT_EQ(calls[1].summary, "Quilvex disconnected");
    EXPECT_EQ(calls[1].replaces, calls[0].id);

    // Connected again, the service's server goes silent (the demo is killed): the tray and one
    // notification say so within 30 s, and the tunnel is switched off.
    auto again = waitForColour("6-connect-again", kConnectGreen);
    click(again.x, again.y);
    ASSERT_TRUE(trayShows("StatusBarIcon-symbolic", "Status: Connected · last handshake")) << ::testing::PrintToString(trayNow());
    demo->stop(SIGKILL);
    auto silent = std::chrono::steady_clock::now();
    EXPECT_TRUE(iterateUntil([&] {
        return trayNow()["statusLine"] == "Status: Disconnected · the server stopped answering";
    }, 45s)) << ::testing::PrintToString(trayNow());
    auto told = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - silent);
    std::cout << "the user knew " << told.count() << " s after the server went silent" << std::endl;
    EXPECT_LE(told.count(), 30);
    EXPECT_TRUE(waitFor([&] { return (calls = tunnelCalls()).size() >= 4; }, 10s));
    ASSERT_EQ(calls.size(), 4u) << "connected, then one notification of the loss (no second one of the disconnect)";
    EXPECT_EQ(calls[2].summary, "Quilvex connected");
    EXPECT_EQ(calls[3].summary, "Quilvex lost its VPN server");
    auto stopped = ctl({"tunnel", "status", "quilvex", "--wait", "inactive", "--timeout-ms", "20000"});
    EXPECT_EQ(stopped.status, 0) << stopped.output;
}

TEST_F(DesktopEndToEndTest, ACdnFaultMovesTheClientToTheNewHost) {
    // The CDN answers 1016 for the service host; the configuration API names the alternate host.
    startDemo({"--fault", "site=cf1016", "--publish-alternate"});
    startClient();
    firstPaint();
    shot("1-front-page");
    dismissDialogs();
    // Discovery stores the new host as the server alias (in the clear beside the sealed one).
    const std::string alternate = "www2.quilvex.localhost";
    auto defaults = [&] {
        std::string all;
        for (const auto& e : fs::recursive_directory_iterator(dir / "user" / "config")) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path());
            std::ostringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    };
    bool moved = waitFor([&] { return defaults().find("\"" + alternate + "\"") != std::string::npos; });
    EXPECT_TRUE(moved) << defaults();
    // The alternate host's login page takes the front page's place.
    EXPECT_TRUE(servicePageShown("2-new-host"));
}

// A new user's first start from the build folder asks nothing about the update helper: no
// dialog in front of the window, one notification that says where updates come from, and none
// at the next starts. A stop request ends the client through its tear-down each time. A client
// still running after the grace below is killed, and the test sees that in its status.
TEST_F(DesktopEndToEndTest, AFirstStartFromTheBuildAsksNothingAndAStopRequestEndsIt) {
    startDemo();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        startClient();
        firstPaint();
        shot(std::string("first-start-") + sigabbrev_np(sig));
        for (const auto& [id, height] : windows()) EXPECT_EQ(id, window) << "a dialog besides the window";
        if (sig == SIGTERM) {
            ASSERT_TRUE(iterateUntil([&] { return tray->registered(); }, kPatience)) << "no status item in the tray";
            EXPECT_TRUE(trayShows("StatusBarIconDimmed-symbolic", "Status: Disconnected"));
            panelShots("disconnected");
        }
        std::vector<testing::NotificationServer::Call> notices;
        waitFor([&] { return !(notices = notifications->calls()).empty(); }, 20s);
        ASSERT_EQ(notices.size(), 1u) << "one notice at the first start, none at the next ones";
        EXPECT_EQ(notices[0].summary, "Updates for this copy of Quilvex");
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(client->stop(sig, 20s), 0) << sigabbrev_np(sig) << ": " << client->output();
        // The instrumented build's exit (its leak check included) on a busy test machine takes
        // longer than a user's: the figure is reported, the grace above is the bound.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::cout << sigabbrev_np(sig) << ": ended in " << took.count() << " ms" << std::endl;
        std::ofstream(out / (std::string("client-") + sigabbrev_np(sig) + ".log")) << client->output();
        client.reset();
    }
}

}  // namespace
}  // namespace quilvex

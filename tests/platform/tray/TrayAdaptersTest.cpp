// The tray adapters against their real peers on a private session bus: this test is the tray
// host (a StatusNotifierWatcher that reads the item and its menu over D-Bus) and the
// notification server. Needs a display for GTK (run under xvfb-run).
#include "BusService.h"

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

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

class TrayAdaptersTest : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool initialised = gtk_init_check(nullptr, nullptr);
        ASSERT_TRUE(initialised) << "no display: run under xvfb-run";
    }
};

// The tray host's side: where the item registered and what it shows.
struct TrayHost {
    std::mutex mutex;
    std::string service, path;
    BusService watcher{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                       [this](const std::string& sender, const std::string& method, GVariant* params) -> GVariant* {
                           if (method == "RegisterStatusNotifierItem") {
                               const gchar* arg = nullptr;
                               g_variant_get(params, "(&s)", &arg);
                               std::lock_guard lock(mutex);
                               // An item names either its object path (on the caller's name) or its bus name.
                               bool isPath = arg[0] == '/';
                               service = isPath ? sender : arg;
                               path = isPath ? arg : "/StatusNotifierItem";
                           }
                           return nullptr;
                       },
                       [](const std::string& name) -> GVariant* {
                           if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                           if (name == "ProtocolVersion") return g_variant_new_int32(0);
                           if (name == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
                           return nullptr;
                       }};

    bool registered() {
        std::lock_guard lock(mutex);
        return !service.empty();
    }
    std::map<std::string, std::string> properties() {
        GVariant* reply = callAndWait(service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                      g_variant_new("(s)", "org.kde.StatusNotifierItem"));
        std::map<std::string, std::string> out;
        if (!reply) return out;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a{sv})", &iter);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_loop(iter, "{&sv}", &key, &value))
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
                out[key] = g_variant_get_string(value, nullptr);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return out;
    }
};

// One top-level entry of the dbusmenu layout.
struct Shown {
    int id = 0;
    std::string label;
    bool separator = false, enabled = true, visible = true;
    bool operator==(const Shown& o) const {
        return label == o.label && separator == o.separator && enabled == o.enabled && visible == o.visible;
    }
};
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.label << (s.separator ? " sep" : "") << (s.enabled ? "" : " disabled")
               << (s.visible ? "" : " hidden") << "}";
}

std::vector<Shown> layout(const std::string& service, const std::string& menuPath) {
    GVariant* reply = callAndWait(service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<Shown> out;
    if (!reply) return out;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Shown s;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &s.id, &props, nullptr);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) s.label = text;
        if (g_variant_lookup(props, "type", "&s", &text)) s.separator = std::string(text) == "separator";
        gboolean flag = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &flag)) s.enabled = flag;
        if (g_variant_lookup(props, "visible", "b", &flag)) s.visible = flag;
        out.push_back(s);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

std::vector<StatusItemMenuEntry> statusMenu(const std::string& statusLine) {
    return {{statusLine, "", false, false, false},        {"", "", false, true, false},
            {"", "", true, false, true},                  {"Open Quilvex", "manageTunnelsClicked", true, false, false},
            {"", "", true, false, true},                  {"About Quilvex", "aboutClicked", true, false, false},
            {"Quit Quilvex", "quit", true, false, false}};
}

TEST_F(TrayAdaptersTest, TrayHostSeesTheImageAndMenuAndItsClickReachesTheHandler) {
    testing::TempDir dir;
    const fs::path images = dir.path() / "images";
    fs::create_directories(images);
    for (auto name : {"StatusBarIcon.png", "StatusBarIconDimmed.png"})
        fs::copy_file(fs::path(QUILVEX_SOURCE_DIR) / "resources/images" / name, images / name);

    TrayHost host;
    IndicatorStatusBar bar("quilvex-tray-test", "Quilvex");
    auto item = bar.createStatusItem();
    std::vector<std::string> picked;
    item->setActionHandler([&picked](const std::string& action) { picked.push_back(action); });
    item->setImage(images / "StatusBarIconDimmed.png");
    item->setMenu("Quilvex", statusMenu("Status: Disconnected"));

    ASSERT_TRUE(iterateUntil([&] { return host.registered(); })) << "the item never registered with the tray host";
    auto props = host.properties();
    EXPECT_EQ(props["IconName"], "StatusBarIconDimmed");
    EXPECT_EQ(props["IconThemePath"], images.string());
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["Title"], "Quilvex");
    ASSERT_FALSE(props["Menu"].empty());

    const std::vector<Shown> expected = {
        {0, "Status: Disconnected", false, false, true}, {0, "", false, false, false}, {0, "", true, true, true},
        {0, "Open Quilvex", false, true, true},          {0, "", true, true, true},    {0, "About Quilvex", false, true, true},
        {0, "Quit Quilvex", false, true, true}};
    std::vector<Shown> shown;
    EXPECT_TRUE(iterateUntil([&] { return (shown = layout(host.service, props["Menu"])) == expected; }))
        << ::testing::PrintToString(shown);

    // The image and the status line change in place.
    item->setImage(images / "StatusBarIcon.png");
    item->setMenu("Quilvex", statusMenu("Status: Connected"));
    EXPECT_TRUE(iterateUntil([&] { return host.properties()["IconName"] == "StatusBarIcon"; }));
    EXPECT_TRUE(iterateUntil([&] {
        shown = layout(host.service, props["Menu"]);
        return !shown.empty() && shown[0].label == "Status: Connected";
    })) << ::testing::PrintToString(shown);

    // The host's click on "Open Quilvex".
    ASSERT_EQ(shown.size(), expected.size());
    std::string error;
    GVariant* reply = callAndWait(host.service.c_str(), props["Menu"].c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", shown[3].id, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
    EXPECT_TRUE(iterateUntil([&] { return !picked.empty(); }));
    EXPECT_EQ(picked, std::vector<std::string>{"manageTunnelsClicked"});
}

// The notification server's side: every Notify call.
struct NotificationServer {
    struct Call {
        std::string appName;
        guint32 replaces = 0;
        std::string summary, body;
        guint32 id = 0;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    guint32 next = 1;
    BusService server{"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                      [this](const std::string&, const std::string& method, GVariant* params) -> GVariant* {
                          if (method == "GetCapabilities") {
                              const gchar* caps[] = {"body", nullptr};
                              return g_variant_new("(^as)", caps);
                          }
                          if (method == "GetServerInformation")
                              return g_variant_new("(ssss)", "test", "quilvex", "1", "1.2");
                          if (method != "Notify") return nullptr;
                          Call c;
                          const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
                          g_variant_get_child(params, 0, "&s", &app);
                          g_variant_get_child(params, 1, "u", &c.replaces);
                          g_variant_get_child(params, 3, "&s", &summary);
                          g_variant_get_child(params, 4, "&s", &body);
                          c.appName = app;
                          c.summary = summary;
                          c.body = body;
                          std::lock_guard lock(mutex);
                          c.id = c.replaces ? c.replaces : next++;
                          calls.push_back(c);
                          return g_variant_new("(u)", c.id);
                      }};
};

TEST_F(TrayAdaptersTest, ANotificationReplacesTheOneOfItsIdOnScreen) {
    NotificationServer server;
    auto failures = std::make_shared<FailureLog>();
    std::vector<std::string> lines;
    failures->attach([&lines](std::string_view l) { lines.emplace_back(l); });
    LibnotifyNotifier notifier("Quilvex", {}, failures);
    notifier.show({"tunnel", "Quilvex connected", "The VPN tunnel is on."});
    notifier.show({"tunnel", "Quilvex disconnected", "The VPN tunnel is off."});
    notifier.show({"update", "A new version of Quilvex is ready", "Quilvex restarts to finish the update."});

    std::lock_guard lock(server.mutex);
    ASSERT_EQ(server.calls.size(), 3u);
    EXPECT_EQ(server.calls[0].appName, "Quilvex");
    EXPECT_EQ(server.calls[0].summary, "Quilvex connected");
    EXPECT_EQ(server.calls[0].body, "The VPN tunnel is on.");
    EXPECT_EQ(server.calls[0].replaces, 0u);
    EXPECT_EQ(server.calls[1].summary, "Quilvex disconnected");
    EXPECT_EQ(server.calls[1].replaces, server.calls[0].id) << "the tunnel's notification is replaced";
    EXPECT_EQ(server.calls[2].replaces, 0u) << "the update's is one of its own";
    EXPECT_TRUE(lines.empty());
}

TEST_F(TrayAdaptersTest, WithoutANotificationServerOnlyALineIsLeft) {
    auto failures = std::make_shared<FailureLog>();
    std::vector<std::string> lines;
    failures->attach([&lines](std::string_view l) { lines.emplace_back(l); });
    LibnotifyNotifier notifier("Quilvex", {}, failures);
    notifier.show({"tunnel", "Quilvex connected", "The VPN tunnel is on."});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Notifications: not shown: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace quilvex

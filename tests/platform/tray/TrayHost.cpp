/*
 * Plays the desktop's tray host over D-Bus. A BusService exports a StatusNotifierWatcher whose
 * method handler records the bus name and object path an item registers with; mutex_ guards that
 * pair, and where() copies it out. properties, menu and click all start from where(). menu and
 * click first read the item's Menu property to find its dbusmenu path, then call that object
 * through callAndWait, so each of them makes two bus calls. Until an item registers, properties is
 * empty, menu is empty and click returns false, and none of them makes a call.
 */
#include "TrayHost.h"

namespace quilvex::testing {

namespace {

// Introspection data for the watcher. Both methods go to the handler below, which acts only on
// item registration.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

}  // namespace

// Used by gtest to print Shown values in failure messages. Flags are printed only when they differ
// from Shown's defaults, and the id is never printed.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.label << (s.separator ? " sep" : "") << (s.enabled ? "" : " disabled")
               << (s.visible ? "" : " hidden") << "}";
}

TrayHost::TrayHost()
    : watcher_("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
               [this](const std::string& sender, const std::string& method, GVariant* params) -> GVariant* {
                   if (method == "RegisterStatusNotifierItem") {
                       const gchar* arg = nullptr;
                       // "&s" borrows the string from params without copying it. It is copied into
                       // service_ or path_ before the handler returns.
                       g_variant_get(params, "(&s)", &arg);
                       std::lock_guard lock(mutex_);
                       // An item names either its object path (on the caller's name) or its bus name.
                       bool isPath = arg[0] == '/';
                       service_ = isPath ? sender : arg;
                       path_ = isPath ? arg : "/StatusNotifierItem";
                   }
                   return nullptr;
               },
               [](const std::string& name) -> GVariant* {
                   if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                   if (name == "ProtocolVersion") return g_variant_new_int32(0);
                   if (name == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
                   return nullptr;
               }) {}

// Both fields are copied under one lock, so callers get a service and path from the same
// registration.
std::pair<std::string, std::string> TrayHost::where() {
    std::lock_guard lock(mutex_);
    return {service_, path_};
}

bool TrayHost::registered() { return !where().first.empty(); }

std::map<std::string, std::string> TrayHost::properties() {
    auto [service, path] = where();
    std::map<std::string, std::string> out;
    // There is no registration yet, so an empty map is returned without a bus call.
    if (service.empty()) return out;
    GVariant* reply = callAndWait(service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a{sv})", &iter);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop frees the previous key and value on each round. Only string and
    // object-path values are kept; booleans, numbers and structures are dropped.
    while (g_variant_iter_loop(iter, "{&sv}", &key, &value))
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
            out[key] = g_variant_get_string(value, nullptr);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
}

std::vector<Shown> TrayHost::menu() {
    auto service = where().first;
    // The Menu property is the dbusmenu object path. It is empty when nothing registered or the
    // properties could not be read.
    auto menuPath = properties()["Menu"];
    std::vector<Shown> out;
    if (menuPath.empty()) return out;
    GVariant* reply = callAndWait(service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return out;
    // The reply is (u(ia{sv}av)). Child 1 is the root layout, and the root's child 2 holds its
    // children, so only top-level entries are read.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child is a variant that wraps its own (ia{sv}av) layout.
        GVariant* child = g_variant_get_variant(boxed);
        Shown s;
        GVariant* props = nullptr;
        // The nullptr leaves the entry's submenu unread.
        g_variant_get(child, "(i@a{sv}@av)", &s.id, &props, nullptr);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text)) s.label = text;
        if (g_variant_lookup(props, "type", "&s", &text)) s.separator = std::string(text) == "separator";
        // A property the item leaves out keeps Shown's default: enabled, visible, not a separator.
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

bool TrayHost::click(int id) {
    auto service = where().first;
    auto menuPath = properties()["Menu"];
    if (menuPath.empty()) return false;
    GVariant* reply = callAndWait(service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace quilvex::testing

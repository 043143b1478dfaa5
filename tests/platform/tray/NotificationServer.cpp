/*
 * Wires a BusService to handlers for the notification interface: capabilities and server
 * information get fixed answers, Notify is recorded and answered with an id, and other methods get
 * an empty reply. Handlers run on the service thread while calls() runs on the test's, so both
 * take mutex_.
 */
#include "NotificationServer.h"

namespace quilvex::testing {

namespace {

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

}  // namespace

NotificationServer::NotificationServer() {
    // service_ is declared last, so it is destroyed first and its thread is joined before mutex_
    // and calls_ go away.
    service_ = std::make_unique<BusService>(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
        [this](const std::string&, const std::string& method, GVariant* params) -> GVariant* {
            if (method == "GetCapabilities") {
                const gchar* caps[] = {"body", nullptr};
                return g_variant_new("(^as)", caps);
            }
            if (method == "GetServerInformation") return g_variant_new("(ssss)", "test", "quilvex", "1", "1.2");
            if (method != "Notify") return nullptr;
            Call c;
            const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            // The &s strings borrow from params and are copied into the Call before the handler
            // returns; child 2 is skipped.
            g_variant_get_child(params, 0, "&s", &app);
            g_variant_get_child(params, 1, "u", &replaces);
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            c.appName = app;
            c.replaces = replaces;
            c.summary = summary;
            c.body = body;
            std::lock_guard lock(mutex_);
            // A nonzero replaces id is echoed without advancing next_: fresh calls get 1, then 2,
            // and one replacing 7 gets 7.
            c.id = c.replaces ? c.replaces : next_++;
            calls_.push_back(c);
            return g_variant_new("(u)", c.id);
        });
}

std::vector<NotificationServer::Call> NotificationServer::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace quilvex::testing

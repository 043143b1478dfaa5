/*
 * Runs a D-Bus object on the session bus from a worker thread with its own GLib main context, plus
 * helpers that wait on the main thread's default context. The constructor starts the thread, which
 * opens a private bus connection, registers the object and requests the name, then reports through
 * a promise the constructor blocks on. Only when the name is owned does the thread run its loop,
 * until the destructor asks it to quit. Method calls and property reads arrive on that thread and
 * go to the stored callbacks.
 */
#include "BusService.h"

#include <gtest/gtest.h>

#include <future>

namespace quilvex::testing {

void BusService::onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusService*>(data);
    // The callback's result, floating or nullptr, goes straight into the reply, and a nullptr
    // gives an empty reply; a null sender reaches the callback as an empty string.
    g_dbus_method_invocation_return_value(invocation, self->method_(sender ? sender : "", method, params));
}

GVariant* BusService::onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer data) {
    auto* self = static_cast<BusService*>(data);
    // With no property callback, or one that returns nullptr, the read fails as an unknown
    // property.
    if (GVariant* v = self->property_ ? self->property_(name) : nullptr) return v;
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

BusService::BusService(std::string busName, std::string objectPath, std::string introspectionXml, Method method,
                       Property property)
    : busName_(std::move(busName)), objectPath_(std::move(objectPath)), method_(std::move(method)),
      property_(std::move(property)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto readyFuture = ready.get_future();
    // Capturing ready by reference holds because the constructor blocks on readyFuture until run
    // has set it.
    thread_ = std::thread([this, xml = std::move(introspectionXml), &ready] {
        run(xml, [&ready](bool ok) { ready.set_value(ok); });
    });
    EXPECT_TRUE(readyFuture.get()) << "could not own " << busName_;
}

BusService::~BusService() {
    // The quit is queued on the service context so that it runs in the service thread; when the
    // name was never owned the loop never ran, and join just waits for run's cleanup.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusService::run(std::string introspectionXml, std::function<void(bool)> ready) {
    // Making context_ the thread default makes the connection and the registered object dispatch
    // their callbacks here rather than on the test's main thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    // Each step runs only when the one before succeeded, so at most one error is set; only the
    // first interface in the XML is registered.
    GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(introspectionXml.c_str(), &error) : nullptr;
    guint registration = 0;
    bool owned = false;
    if (node) {
        static const GDBusInterfaceVTable vtable{onMethod, onProperty, nullptr, {}};
        registration = g_dbus_connection_register_object(connection, objectPath_.c_str(), node->interfaces[0], &vtable,
                                                         this, nullptr, &error);
        GVariant* reply = registration ? g_dbus_connection_call_sync(
                                             connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "RequestName",
                                             g_variant_new("(su)", busName_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                                       : nullptr;
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            // Any other result code, or a failed call, leaves owned false, which fails the
            // constructor's check.
            owned = result == 1;
            g_variant_unref(reply);
        }
    }
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    ready(owned);
    if (owned) g_main_loop_run(loop_);
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (node) g_dbus_node_info_unref(node);
    if (connection) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
}

bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // A tick wakes the blocking iteration, so the limit holds when no event comes.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    // done is checked before the first iteration, so a condition that already holds returns at
    // once; the limit is checked only between iterations, so it can overshoot by about one 20 ms
    // tick.
    while (!held && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(tick);
    return held;
}

GVariant* callAndWait(const char* destination, const char* path, const char* interface, const char* method,
                      GVariant* parameters, std::string* error) {
    struct Result {
        bool done = false;
        GVariant* reply = nullptr;
        std::string error;
    } result;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    g_dbus_connection_call(
        bus, destination, path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* e = nullptr;
            r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
            if (e) {
                r->error = e->message;
                g_error_free(e);
            }
            r->done = true;
        },
        &result);
    // The callback runs from these main-context iterations, so result on the stack stays valid;
    // the call's own 5000 ms timeout sets done before iterateUntil's default limit of 10 seconds.
    iterateUntil([&] { return result.done; });
    g_object_unref(bus);
    if (error) *error = result.error;
    return result.reply;
}

}  // namespace quilvex::testing

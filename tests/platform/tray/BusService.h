#pragma once
// A D-Bus service for tests on the session bus: it owns a well-known name and answers from a
// thread of its own (its own connection and main context), so code under test may call it
// synchronously from the main thread. Also the waits a test of bus peers needs on the main
// thread's GLib context.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quilvex::testing {

class BusService {
public:
    // Returns the reply (a tuple, may be floating) or nullptr for an empty one.
    using Method = std::function<GVariant*(const std::string& sender, const std::string& method, GVariant* params)>;
    using Property = std::function<GVariant*(const std::string& name)>;

    // Returns once the name is owned; fails the test when it cannot be.
    BusService(std::string busName, std::string objectPath, std::string introspectionXml, Method method,
               Property property = {});
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

private:
    void run(std::string introspectionXml, std::function<void(bool)> ready);
    static void onMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data);

    std::string busName_, objectPath_;
    Method method_;
    Property property_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// Runs the default main context until `done` holds or `limit` passes. True when it held.
bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A call from the main thread that lets the main context run meanwhile (the callee may be this
// very process). Returns the reply (owned by the caller) or nullptr, with the error in `error`.
GVariant* callAndWait(const char* destination, const char* path, const char* interface, const char* method,
                      GVariant* parameters, std::string* error = nullptr);

}  // namespace quilvex::testing

#include "platform/WakeMonitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quilvex {
namespace {

// A private bus daemon stands in for the system bus; the test owns logind's name on it.
class PrivateBus {
public:
    PrivateBus() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (pid_ > 0) {
            FILE* in = ::fdopen(fds[0], "r");
            char line[512] = {};
            if (in && std::fgets(line, sizeof line, in)) address_ = line;
            while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
            if (in) std::fclose(in);
        } else {
            ::close(fds[0]);
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

TEST(WakeMonitor, ReportsLogindWakeUpsOnly) {
#ifdef QUILVEX_TSAN
    // GLib's D-Bus thread hands memory over through its own uninstrumented atomics.
    GTEST_SKIP() << "GLib is not built with ThreadSanitizer";
#endif
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon not available";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

    GError* error = nullptr;
    GDBusConnection* login1 = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(login1) << (error ? error->message : "");
    GVariant* reply = g_dbus_connection_call_sync(login1, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_TRUE(reply) << (error ? error->message : "");
    g_variant_unref(reply);

    std::mutex m;
    std::condition_variable cv;
    int wakes = 0;
    {
        WakeMonitor monitor([&] {
            std::lock_guard lock(m);
            ++wakes;
            cv.notify_all();
        });
        ASSERT_TRUE(monitor.watching());
        // The subscription goes out on the shared system-bus connection without a reply: a round
        // trip on that connection has the bus daemon hold the match rule (and GDBus know the
        // name's owner) before the signals are sent, or a loaded machine loses them.
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        ASSERT_TRUE(shared);
        GVariant* owner = g_dbus_connection_call_sync(shared, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner",
                                                      g_variant_new("(s)", "org.freedesktop.login1"), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ASSERT_TRUE(owner);
        g_variant_unref(owner);
        g_object_unref(shared);
        // Going to sleep is not a wake-up; coming back is.
        for (gboolean start : {gboolean(TRUE), gboolean(FALSE)}) {
            g_dbus_connection_emit_signal(login1, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                          "PrepareForSleep", g_variant_new("(b)", start), nullptr);
        }
        g_dbus_connection_flush_sync(login1, nullptr, nullptr);
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return wakes > 0; }));
        EXPECT_EQ(wakes, 1);
    }
    g_object_unref(login1);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quilvex

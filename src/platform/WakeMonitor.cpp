/*
 * Watches the system bus for logind's PrepareForSleep signal and calls the wake callback when its
 * boolean argument is false. The constructor makes a private GLib main context and subscribes
 * while that context is the thread-default, so the signal is dispatched in it, and then runs that
 * context's loop on a dedicated thread. The destructor quits and joins that thread before it
 * unsubscribes and releases the bus, loop and context. The signal callback reaches Impl through a
 * raw pointer, so Impl must outlive the subscription.
 */
#include "platform/WakeMonitor.h"

#include <gio/gio.h>

#include <atomic>
#include <thread>

namespace quilvex {

struct WakeMonitor::Impl {
    std::function<void()> onWake;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::thread thread;
    std::atomic<bool> watching{false};

    static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
        // Defaults to TRUE so that parameters of an unexpected type count as going to sleep, never
        // as a wake.
        gboolean start = TRUE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &start);
        if (!start) static_cast<Impl*>(data)->onWake();
    }
};

WakeMonitor::WakeMonitor(std::function<void()> onWake) : impl_(std::make_unique<Impl>()) {
    impl_->onWake = std::move(onWake);
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    // GDBus invokes a subscription's callback in the thread-default context that was current when
    // it subscribed, so the callback runs on the monitor's thread.
    g_main_context_push_thread_default(impl_->context);
    // Errors are not reported: a null bus leaves watching false, starts no thread, and onWake
    // never runs.
    impl_->bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (impl_->bus) {
        impl_->subscription = g_dbus_connection_signal_subscribe(
            impl_->bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::signal, impl_.get(), nullptr);
        impl_->watching = true;
    }
    g_main_context_pop_thread_default(impl_->context);
    if (impl_->bus) {
        impl_->thread = std::thread([impl = impl_.get()] {
            g_main_context_push_thread_default(impl->context);
            g_main_loop_run(impl->loop);
            g_main_context_pop_thread_default(impl->context);
        });
    }
}

WakeMonitor::~WakeMonitor() {
    // The thread is joinable only when the bus was reached. The loop must be quit first, or join
    // would block forever.
    if (impl_->thread.joinable()) {
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
    }
    if (impl_->bus) {
        // After the join no loop dispatches the signal, so onWake cannot run while Impl is being
        // released.
        g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
        g_object_unref(impl_->bus);
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

bool WakeMonitor::watching() const { return impl_->watching; }

}  // namespace quilvex

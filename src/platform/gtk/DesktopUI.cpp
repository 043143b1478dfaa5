/*
 * Runs the desktop user interface on GTK. It opens the display, registers a GtkApplication that is
 * held so it keeps running with no window, and turns the main menu into a GMenu whose items
 * activate application actions. Each action comes back through performAction: hide, unhide and
 * miniaturize are handled here, and every other action goes to the menu action handler. Impl holds
 * the shared state: the application, weak references to the created windows, the windows that hide
 * closed, the stack of running modal dialogs, and the flag that endModalSessions sets to stop
 * runModal.
 */
#include "platform/gtk/DesktopUI.h"

#include "platform/gtk/DesktopWindow.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <set>

namespace quilvex {

namespace {

// Window actions a fixed-size window on a Linux desktop has no use for: shown, but disabled.
const std::set<std::string> kUnavailable = {"hideOtherApplications:", "performZoom:", "toggleFullScreen:"};

// "performMiniaturize:" -> "performMiniaturize": a valid GAction name.
std::string actionName(const std::string& action) {
    // Keeps only ASCII letters and digits, so "hide:" becomes "hide".
    std::string name;
    for (char c : action)
        if (g_ascii_isalnum(c)) name += c;
    return name;
}

// Builds a GTK accelerator string, with "Command" mapped to <Primary> and "Control" to <Super>.
// For example, modifiers {"Command", "Shift"} with key "q" give "<Primary><Shift>q". Unknown
// modifiers are dropped, and an empty key gives no accelerator.
std::string accelerator(const MenuItem& item) {
    if (item.keyEquivalent.empty()) return "";
    std::string accel;
    for (const auto& m : item.modifiers) {
        if (m == "Command") accel += "<Primary>";
        else if (m == "Option") accel += "<Alt>";
        else if (m == "Control") accel += "<Super>";
        else if (m == "Shift") accel += "<Shift>";
    }
    return accel + item.keyEquivalent;
}

// A variable counts only when it is set and not empty. The check runs before gtk_init_check so
// that open can say why it failed.
bool hasDisplay() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

struct DesktopUI::Impl {
    Options options;
    GtkApplication* app = nullptr;
    // The windows are held weakly, so the UI does not keep them alive. Expired entries stay in the
    // vector and liveWindows skips them.
    std::vector<std::weak_ptr<DesktopWindow>> windows;
    // Filled by "hide:" and emptied by "unhide", so unhide shows only the windows that hide
    // closed.
    std::vector<std::weak_ptr<DesktopWindow>> hiddenByHide;
    // Created on the first showAboutPanel call and owned through ref_sink. It is only hidden
    // between uses.
    GtkWidget* about = nullptr;
    // Dialogs of runModal() whose nested loops run now, innermost last.
    std::vector<GtkWidget*> modals;
    // Never reset in this class. Once set, every later runModal returns false without showing its
    // dialog.
    bool modalsEnded = false;

    ~Impl() {
        if (about) gtk_widget_destroy(about);
        if (app) {
            // Balances the g_application_hold in open before the last reference is dropped.
            g_application_release(G_APPLICATION(app));
            g_object_unref(app);
        }
    }

    std::vector<std::shared_ptr<DesktopWindow>> liveWindows() {
        std::vector<std::shared_ptr<DesktopWindow>> live;
        for (auto& w : windows)
            if (auto s = w.lock()) live.push_back(s);
        return live;
    }
};

DesktopUI::DesktopUI(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

DesktopUI::~DesktopUI() = default;

// This is the only way to build a DesktopUI, because the constructor is private. On any failure it
// fills `why` and returns null.
std::shared_ptr<DesktopUI> DesktopUI::open(Options options, std::string& why) {
    if (!hasDisplay()) {
        why = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
        return nullptr;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        why = "the display cannot be opened";
        return nullptr;
    }
    // Uses new because the constructor is private. The result must be owned by a shared_ptr
    // because setMainMenu calls weak_from_this.
    std::shared_ptr<DesktopUI> ui(new DesktopUI(std::move(options)));
    Impl& impl = *ui->impl_;
    g_set_application_name(impl.options.applicationName.c_str());
    impl.app = gtk_application_new(impl.options.applicationId.c_str(), G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    // On failure the application is released and set to null, so Impl's destructor does not
    // release it again.
    if (!g_application_register(G_APPLICATION(impl.app), nullptr, &error)) {
        why = std::string("the desktop application cannot be registered: ") + (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(impl.app);
        impl.app = nullptr;
        return nullptr;
    }
    // The client lives in the status area: no window keeps it running.
    g_application_hold(G_APPLICATION(impl.app));
    if (impl.options.iconFile) gtk_window_set_default_icon_from_file(impl.options.iconFile->c_str(), nullptr);
    return ui;
}

// Presents only the windows that are already visible; hidden windows stay hidden.
void DesktopUI::activateIgnoringOtherApps() {
    for (auto& w : impl_->liveWindows())
        if (w->isVisible()) gtk_window_present(GTK_WINDOW(w->widget()));
}

namespace {

// Ties one GAction to the UI through a weak pointer, so the action does not keep the UI alive. The
// closure's destroy notify frees it.
struct BoundAction {
    std::weak_ptr<DesktopUI> ui;
    std::string action;
};

}  // namespace

void DesktopUI::onMenuAction(GSimpleAction*, GVariant*, void* data) {
    auto* bound = static_cast<BoundAction*>(data);
    // Once the UI is gone, activating the action does nothing.
    if (auto self = bound->ui.lock()) self->performAction(bound->action);
}

// Only top-level items that have a submenu become menus. A null menu gives an empty menu bar.
// Inside a submenu, each separator closes the current section and starts a new one.
void DesktopUI::setMainMenu(std::shared_ptr<Menu> menu) {
    GMenu* bar = g_menu_new();
    std::weak_ptr<DesktopUI> weak = weak_from_this();
    for (const auto& top : menu ? menu->items : std::vector<MenuItem>{}) {
        if (!top.submenu) continue;
        GMenu* submenu = g_menu_new();
        GMenu* section = g_menu_new();
        for (const auto& item : top.submenu->items) {
            if (item.separator) {
                g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
                continue;
            }
            std::string name = actionName(item.action);
            // An action of the same name is added only once, across items and across repeated
            // calls. The first item's BoundAction and enabled state are kept, while labels and
            // accelerators are set again.
            if (!g_action_map_lookup_action(G_ACTION_MAP(impl_->app), name.c_str())) {
                GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
                g_simple_action_set_enabled(action, !kUnavailable.count(item.action));
                g_signal_connect_data(action, "activate", G_CALLBACK(&onMenuAction), new BoundAction{weak, item.action},
                                      [](gpointer data, GClosure*) { delete static_cast<BoundAction*>(data); },
                                      GConnectFlags(0));
                g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(action));
                g_object_unref(action);
            }
            std::string detailed = "app." + name;
            // The system supplies the full-screen item's wording.
            std::string label = item.title.empty() && item.action == "toggleFullScreen:" ? "Full Screen" : item.title;
            g_menu_append(section, label.c_str(), detailed.c_str());
            if (auto accel = accelerator(item); !accel.empty()) {
                const char* accels[] = {accel.c_str(), nullptr};
                // Replaces any accelerators already set for this action.
                gtk_application_set_accels_for_action(impl_->app, detailed.c_str(), accels);
            }
        }
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        // A submenu with no title is shown under the application's name.
        std::string title = top.submenu->title.empty() ? impl_->options.applicationName : top.submenu->title;
        g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    gtk_application_set_menubar(impl_->app, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

// For "hide:", the list of windows hidden by hide starts empty each time, so a hide with nothing
// visible makes a later unhide show nothing. Miniaturize iconifies only the active visible window.
// Any other action is dropped when no handler is set.
void DesktopUI::performAction(const std::string& action) {
    if (action == "hide:") {
        impl_->hiddenByHide.clear();
        for (auto& w : impl_->liveWindows()) {
            if (!w->isVisible()) continue;
            impl_->hiddenByHide.push_back(w);
            w->close();
        }
    } else if (action == "unhideAllApplications:") {
        for (auto& weak : impl_->hiddenByHide)
            if (auto w = weak.lock()) w->makeKeyAndOrderFront();
        impl_->hiddenByHide.clear();
    } else if (action == "performMiniaturize:") {
        for (auto& w : impl_->liveWindows())
            if (w->isVisible() && gtk_window_is_active(GTK_WINDOW(w->widget()))) w->iconify();
    } else if (menuActionHandler_) {
        menuActionHandler_(action);
    }
}

std::shared_ptr<Window> DesktopUI::createWindow(const WindowSpec& spec) {
    auto window = DesktopWindow::create(impl_->app, spec, impl_->options.defaults);
    // Registered weakly, so the caller's pointer is what keeps the window alive.
    impl_->windows.push_back(window);
    return window;
}

bool DesktopUI::runModal(const Alert& alert) {
    // A session that was already ended skips the dialog and reports false.
    if (impl_->modalsEnded) return false;
    GtkWidget* dialog = makeAlertDialog(nullptr, alert);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Pushed on the stack so that endModalSessions can send this dialog a response and make
    // gtk_dialog_run return.
    impl_->modals.push_back(dialog);
    // A nested loop: the main queue goes on while the user reads.
    gtk_dialog_run(GTK_DIALOG(dialog));
    // Removed from the stack before it is destroyed, so endModalSessions never touches a destroyed
    // dialog.
    std::erase(impl_->modals, dialog);
    gtk_widget_destroy(dialog);
    // False when endModalSessions ran while the dialog was up, even though gtk_dialog_run returned
    // normally.
    return !impl_->modalsEnded;
}

// The answer's button is the index of the chosen button, or -1 for any other response, such as the
// window manager's close. The checkbox state is read before the dialog is destroyed.
void DesktopUI::showAlert(const Alert& alert, std::function<void(const AlertAnswer&)> onEnd) {
    GtkWidget* dialog = makeAlertDialog(nullptr, alert);
    // Not modal: the window and the tray stay usable while the alert waits for its answer.
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    GtkWidget* box = nullptr;
    if (!alert.checkbox.empty()) {
        box = gtk_check_button_new_with_label(alert.checkbox.c_str());
        gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), box, FALSE, FALSE, 0);
        gtk_widget_show(box);
    }
    struct Ending {
        GtkWidget* checkbox;
        std::function<void(const AlertAnswer&)> onEnd;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* ending = static_cast<Ending*>(data);
            AlertAnswer answer;
            answer.button = alertButtonOfResponse(response);
            answer.checked = ending->checkbox && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ending->checkbox));
            // Moved out before the destroy, because destroying the dialog runs the destroy notify
            // that deletes Ending. The callback then runs from a local copy.
            auto onEnd = std::move(ending->onEnd);
            ending->onEnd = nullptr;
            gtk_widget_destroy(GTK_WIDGET(d));
            if (onEnd) onEnd(answer);
        }),
        new Ending{box, std::move(onEnd)}, +[](gpointer data, GClosure*) { delete static_cast<Ending*>(data); },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

void DesktopUI::endModalSessions() {
    // Set before the responses are sent, so each runModal that wakes up returns false.
    impl_->modalsEnded = true;
    // Each nested loop ends once the work that called this returns to it; the outer loop's own
    // stop then takes effect.
    for (GtkWidget* dialog : impl_->modals) {
        gtk_widget_hide(dialog);
        // GTK_RESPONSE_NONE ends gtk_dialog_run for that dialog once control returns to its nested
        // loop.
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
    }
}

// Reuses one dialog, whose response and close only hide it. The version line is the application
// version, followed by a space and `version` when that is not empty; for example "2.1" and "(345)"
// give "2.1 (345)".
void DesktopUI::showAboutPanel(const std::string& applicationVersion, const std::string& version,
                               const std::string& credits) {
    if (!impl_->about) {
        impl_->about = gtk_about_dialog_new();
        // Sinks the floating reference of the toplevel, so Impl owns a reference and its
        // destructor can destroy the dialog.
        g_object_ref_sink(impl_->about);
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(impl_->about), impl_->options.applicationName.c_str());
        if (impl_->options.iconFile) {
            if (GdkPixbuf* logo = gdk_pixbuf_new_from_file_at_scale(impl_->options.iconFile->c_str(), 96, 96, TRUE, nullptr)) {
                gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(impl_->about), logo);
                g_object_unref(logo);
            }
        }
        g_signal_connect(impl_->about, "response", G_CALLBACK(gtk_widget_hide), nullptr);
        g_signal_connect(impl_->about, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    std::string shown = applicationVersion;
    if (!version.empty()) shown += " " + version;
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(impl_->about), shown.c_str());
    // Null clears the comments when no credits are given.
    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(impl_->about), credits.empty() ? nullptr : credits.c_str());
    gtk_window_present(GTK_WINDOW(impl_->about));
}

// Captures the first visible window that has a GdkWindow, at its full size from the origin, and
// stops there whether or not the save works.
std::optional<std::string> DesktopUI::snapshot(const std::filesystem::path& file) const {
    for (auto& w : impl_->liveWindows()) {
        if (!w->isVisible()) continue;
        GdkWindow* gdk = gtk_widget_get_window(w->widget());
        if (!gdk) continue;
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
        if (!pixbuf) return "the window's pixels cannot be read";
        GError* error = nullptr;
        bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (saved) return std::nullopt;
        std::string why = error ? error->message : "cannot write the file";
        if (error) g_error_free(error);
        return why;
    }
    return "no window is shown";
}

}  // namespace quilvex

/*
 * Builds the GTK application window for one WindowSpec. The layout is a vertical box holding an
 * overlay (the web widget's box with a spinner over it), a download progress bar and a homogeneous
 * navigation bar. Closing only hides the window and saves its frame to the defaults; the first
 * show restores that frame. The content supplies the web view, the navigation buttons and the
 * spinner state, and its change handler calls refreshContent. Sheets are dialogs modal to the
 * window, counted in sheets_. The alert helpers, which map buttons to response ids, are shared
 * with DesktopUI.
 */
#include "platform/gtk/DesktopWindow.h"

#include "platform/gtk/WebKitEngine.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <sstream>

namespace quilvex {

namespace {

constexpr int kNavBarHeight = 80;
// GTK's predefined responses are negative, so button ids starting at 1000 never collide with them.
constexpr int kFirstButtonResponse = 1000;

// A std::function handed to a GTK signal, freed with the connection.
template <class F>
void connectFunction(gpointer instance, const char* signal, GCallback callback, F* function) {
    g_signal_connect_data(instance, signal, callback, function,
                          [](gpointer data, GClosure*) { delete static_cast<F*>(data); }, GConnectFlags(0));
}

}  // namespace

GtkWidget* makeAlertDialog(GtkWidget* parent, const Alert& alert) {
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr,
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
    if (!alert.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    // With no buttons given, one "OK" button is shown. The first button is the default, so Enter
    // answers index 0.
    std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), kFirstButtonResponse + static_cast<int>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kFirstButtonResponse);
    return dialog;
}

int alertButtonOfResponse(int response) {
    // For example, response 1002 gives button 2, and GTK_RESPONSE_NONE or a close gives -1.
    return response >= kFirstButtonResponse ? response - kFirstButtonResponse : -1;
}

DesktopWindow::DesktopWindow(WindowSpec spec, std::shared_ptr<Defaults> defaults)
    : spec_(std::move(spec)), defaults_(std::move(defaults)) {}

std::shared_ptr<DesktopWindow> DesktopWindow::create(GtkApplication* app, WindowSpec spec,
                                                     std::shared_ptr<Defaults> defaults) {
    // create is the only way to construct a window, because the constructor is private. beginSheet
    // and setContent rely on weak_from_this, which needs this shared ownership.
    std::shared_ptr<DesktopWindow> w(new DesktopWindow(std::move(spec), std::move(defaults)));
    w->build(app);
    return w;
}

void DesktopWindow::build(GtkApplication* app) {
    window_ = gtk_application_window_new(app);
    // Holds its own reference to the window, which the destructor's destroy and unref release.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), spec_.resizable);
    // Closing only hides: the window is shown again from the status menu or a later start.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<DesktopWindow*>(self)->close();
                         (void)w;
                         return TRUE;
                     }),
                     this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The content never gets smaller than the minimum; a resizable window starts at its size
    // and grows up to the maximum.
    gtk_widget_set_size_request(box, spec_.resizable && spec_.minWidth > 0 ? spec_.minWidth : spec_.width,
                                spec_.resizable && spec_.minHeight > 0 ? spec_.minHeight : spec_.height);
    if (spec_.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
        // The maximum hint is set only when both bounds are positive.
        if (spec_.maxWidth > 0 && spec_.maxHeight > 0) {
            GdkGeometry limits{};
            limits.max_width = spec_.maxWidth;
            limits.max_height = spec_.maxHeight;
            gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MAX_SIZE);
        }
    }
    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_set_vexpand(overlay, TRUE);
    webBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(overlay), webBox_);
    spinner_ = gtk_spinner_new();
    gtk_widget_set_size_request(spinner_, 32, 32);
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), spinner_);
    progress_ = gtk_progress_bar_new();
    navBar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_set_homogeneous(GTK_BOX(navBar_), TRUE);
    gtk_widget_set_size_request(navBar_, -1, kNavBarHeight);
    gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), progress_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), navBar_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // Only the box is shown; the window appears at makeKeyAndOrderFront, and the progress bar and
    // spinner stay hidden until they are needed.
    gtk_widget_show_all(box);
    gtk_widget_hide(progress_);
    gtk_widget_hide(spinner_);
}

DesktopWindow::~DesktopWindow() {
    // Saves first, because saveFrame skips a window that is no longer visible.
    saveFrame();
    if (webWidget_) {
        // The weak pointer is removed so GLib no longer writes into this object. The widget is
        // then detached from the box before the window is destroyed.
        g_object_remove_weak_pointer(G_OBJECT(webWidget_), reinterpret_cast<gpointer*>(&webWidget_));
        gtk_container_remove(GTK_CONTAINER(webBox_), webWidget_);
    }
    // Stops the content from calling refreshContent on a window being destroyed.
    if (content_) content_->setChangeHandler(nullptr);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

bool DesktopWindow::isVisible() const { return gtk_widget_get_visible(window_); }

void DesktopWindow::makeKeyAndOrderFront() {
    // The frame is restored only on the first show; later shows keep the window where it was.
    if (!frameRestored_) {
        frameRestored_ = true;
        restoreFrame();
    }
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

void DesktopWindow::close() {
    if (!isVisible()) return;
    // Saved before hiding, because saveFrame skips hidden windows.
    saveFrame();
    gtk_widget_hide(window_);
}

void DesktopWindow::iconify() { gtk_window_iconify(GTK_WINDOW(window_)); }

void DesktopWindow::beginSheet(const Alert& alert, std::function<void()> onEnd) {
    GtkWidget* dialog = makeAlertDialog(window_, alert);
    // Counts open sheets. The response handler decrements the count through a weak pointer, so a
    // dialog that outlives the window does not touch it.
    ++sheets_;
    struct Ending {
        std::weak_ptr<DesktopWindow> window;
        std::function<void()> onEnd;
    };
    connectFunction(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                        auto* ending = static_cast<Ending*>(data);
                        // Moved to a local copy, because Ending no longer exists once the dialog
                        // is destroyed.
                        auto onEnd = std::move(ending->onEnd);
                        if (auto w = ending->window.lock()) --w->sheets_;
                        gtk_widget_destroy(GTK_WIDGET(d));  // frees `ending`
                        if (onEnd) onEnd();
                    }),
                    new Ending{weak_from_this(), std::move(onEnd)});
    gtk_widget_show(dialog);
}

void DesktopWindow::setContent(std::shared_ptr<WindowContent> content) {
    // The old content's handler is cleared and the old buttons destroyed before the new buttons
    // are built. Null content goes straight to refreshContent, which removes the web widget and
    // stops the spinner.
    if (content_) content_->setChangeHandler(nullptr);
    content_ = std::move(content);
    gtk_container_foreach(GTK_CONTAINER(navBar_), [](GtkWidget* w, gpointer) { gtk_widget_destroy(w); }, nullptr);
    if (!content_) return refreshContent();
    for (auto& b : content_->navigationButtons()) {
        GtkWidget* button = gtk_button_new();
        gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
        gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
        // Each button is 10 pixels taller than its image.
        gtk_widget_set_size_request(button, -1, b.imageSize + 10);
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(b.imageFile.c_str(), b.imageSize, b.imageSize, TRUE, nullptr)) {
            gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_pixbuf(pixbuf));
            g_object_unref(pixbuf);
        }
        connectFunction(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                            // Copied, because the action may destroy this button (for example by
                            // setting new content), which frees the stored function while it is
                            // still running.
                            auto action = *static_cast<std::function<void()>*>(data);
                            if (action) action();
                        }),
                        new std::function<void()>(std::move(b.action)));
        gtk_box_pack_start(GTK_BOX(navBar_), button, TRUE, TRUE, 0);
        gtk_widget_show_all(button);
    }
    std::weak_ptr<DesktopWindow> weak = weak_from_this();
    // Captures a weak pointer so the content does not keep the window alive.
    content_->setChangeHandler([weak] {
        if (auto self = weak.lock()) self->refreshContent();
    });
    refreshContent();
}

void DesktopWindow::refreshContent() {
    GtkWidget* web = content_ ? WebKitEngine::widget(content_->webView()) : nullptr;
    // The web widget is swapped only when the content's view changes. The GLib weak pointer sets
    // webWidget_ to null if the widget is destroyed elsewhere, so the comparison never uses a
    // freed widget.
    if (web != webWidget_) {
        if (webWidget_) {
            g_object_remove_weak_pointer(G_OBJECT(webWidget_), reinterpret_cast<gpointer*>(&webWidget_));
            // The widget is removed only while it is still this box's child.
            if (gtk_widget_get_parent(webWidget_) == webBox_) gtk_container_remove(GTK_CONTAINER(webBox_), webWidget_);
        }
        webWidget_ = web;
        if (web) {
            g_object_add_weak_pointer(G_OBJECT(web), reinterpret_cast<gpointer*>(&webWidget_));
            gtk_widget_set_vexpand(web, TRUE);
            gtk_box_pack_start(GTK_BOX(webBox_), web, TRUE, TRUE, 0);
            gtk_widget_show(web);
        }
    }
    bool spinning = content_ && content_->progressVisible();
    gtk_widget_set_visible(spinner_, spinning);
    if (spinning) gtk_spinner_start(GTK_SPINNER(spinner_));
    else gtk_spinner_stop(GTK_SPINNER(spinner_));
}

void DesktopWindow::setDownloadProgress(std::optional<double> fraction) {
    // nullopt hides the bar. The fraction is clamped, so 1.3 shows as 1.0.
    gtk_widget_set_visible(progress_, fraction.has_value());
    if (fraction) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), std::clamp(*fraction, 0.0, 1.0));
}

void DesktopWindow::saveFrame() {
    // Writes "x y w h", for example "120 80 800 600", under the autosave name's key. Nothing is
    // written without defaults, without a name, or while the window is hidden.
    if (!defaults_ || spec_.frameAutosaveName.empty() || !isVisible()) return;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    std::ostringstream frame;
    frame << x << ' ' << y << ' ' << w << ' ' << h;
    defaults_->set(frameKey(spec_.frameAutosaveName), frame.str());
}

// The position is applied whenever two integers parse. The size is applied only to a resizable
// window, and only when it is within the bounds, where a maximum of 0 or less means no upper
// limit. For example, with a 400 minimum, a saved width of 300 keeps the default size but still
// moves the window.
void DesktopWindow::restoreFrame() {
    if (!defaults_ || spec_.frameAutosaveName.empty()) return;
    auto frame = defaults_->stringValue(frameKey(spec_.frameAutosaveName));
    if (!frame) return;
    std::istringstream in(*frame);
    int x = 0, y = 0, w = 0, h = 0;
    if (in >> x >> y) gtk_window_move(GTK_WINDOW(window_), x, y);
    // A resizable window comes back at the size the user gave it, within its bounds.
    if (spec_.resizable && in >> w >> h && w >= spec_.minWidth && h >= spec_.minHeight &&
        (spec_.maxWidth <= 0 || w <= spec_.maxWidth) && (spec_.maxHeight <= 0 || h <= spec_.maxHeight))
        gtk_window_resize(GTK_WINDOW(window_), w, h);
}

}  // namespace quilvex

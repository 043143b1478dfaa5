#include "platform/tray/IndicatorStatusItem.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace quilvex {

namespace {

// What one menu entry's "activate" handler needs; freed with the entry's widget.
struct Activation {
    std::weak_ptr<IndicatorStatusItem::Handler> handler;
    std::string action;
};

void activated(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    // The handler may replace the menu: keep it and the action alive through the call.
    auto handler = a->handler.lock();
    std::string action = a->action;
    if (handler && *handler) (*handler)(action);
}

void freeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

bool sameShape(const std::vector<StatusItemMenuEntry>& a, const std::vector<StatusItemMenuEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].separator != b[i].separator || a[i].action != b[i].action) return false;
    return true;
}

}  // namespace

IndicatorStatusItem::IndicatorStatusItem(const std::string& id, std::string title) : title_(std::move(title)) {
    indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, title_.c_str());
    shownTitle_ = title_;
    // The indicator shows nothing before it has a menu.
    buildMenu({});
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

IndicatorStatusItem::~IndicatorStatusItem() {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

void IndicatorStatusItem::setImage(const std::filesystem::path& file) {
    auto folder = file.parent_path().string();
    if (folder != themePath_) {
        themePath_ = folder;
        // Without a tray host the indicator falls back to a GTK status icon, which looks for
        // this folder in the default icon theme's search path and reads past the end of that
        // list when it is missing: put it there first.
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        gchar** paths = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &paths, &count);
        bool present = false;
        for (gint i = 0; i < count && !present; ++i) present = themePath_ == paths[i];
        g_strfreev(paths);
        if (!present) gtk_icon_theme_append_search_path(theme, themePath_.c_str());
        app_indicator_set_icon_theme_path(indicator_, themePath_.c_str());
    }
    // Symbolic icons (freedesktop icon naming) are recoloured by the panel to suit its background.
    std::string name = file.stem().string();
    std::error_code ec;
    if (std::filesystem::exists(file.parent_path() / (name + "-symbolic.svg"), ec)) name += "-symbolic";
    app_indicator_set_icon_full(indicator_, name.c_str(), title_.c_str());
}

void IndicatorStatusItem::setToolTip(const std::string& text) {
    std::string shown = text.empty() ? title_ : title_ + " \u2013 " + text;
    if (shown == shownTitle_) return;
    shownTitle_ = shown;
    app_indicator_set_title(indicator_, shown.c_str());
}

void IndicatorStatusItem::setMenu(const std::string&, const std::vector<StatusItemMenuEntry>& entries) {
    // The menu's own title has no place in a tray menu: the item's title names it.
    if (!sameShape(entries, entries_)) return buildMenu(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == entries_[i]) continue;
        applyState(widgets_[i], entries[i]);
    }
    entries_ = entries;
}

void IndicatorStatusItem::setActionHandler(std::function<void(const std::string& action)> handler) {
    *handler_ = std::move(handler);
}

void IndicatorStatusItem::buildMenu(const std::vector<StatusItemMenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    std::vector<GtkWidget*> widgets;
    for (const auto& entry : entries) {
        GtkWidget* widget = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label("");
        if (!entry.separator && !entry.action.empty()) {
            g_signal_connect_data(widget, "activate", G_CALLBACK(activated), new Activation{handler_, entry.action},
                                  freeActivation, GConnectFlags(0));
        }
        applyState(widget, entry);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        widgets.push_back(widget);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    menu_ = menu;
    widgets_ = std::move(widgets);
    entries_ = entries;
}

void IndicatorStatusItem::applyState(GtkWidget* widget, const StatusItemMenuEntry& entry) {
    if (!entry.separator) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), entry.title.c_str());
    gtk_widget_set_sensitive(widget, entry.enabled);
    gtk_widget_set_visible(widget, !entry.hidden);
}

}  // namespace quilvex

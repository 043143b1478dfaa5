/*
 * Renders a named icon from a given theme directory at 22 px onto a light and a dark panel strip,
 * saves each strip as a PNG named from stem and the panel name, and records how far its most
 * distant pixel stands from the panel's brightness. Returns nothing when the icon is not found,
 * cannot be loaded or a strip cannot be saved.
 */
#include "PanelShot.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>

namespace quilvex::testing {

namespace {

struct Panel {
    const char* name;
    std::uint32_t background;  // RGBA
    const char* foreground;    // the text colour a panel of that shade uses
};

constexpr int kIconSize = 22, kPanelHeight = 28, kPanelWidth = 64;

// Weighted brightness from the first three channels, 0 to 255: white gives (255*299 + 255*587 +
// 255*114)/1000 = 255.
int brightness(const guchar* p) { return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000; }

}  // namespace

std::optional<PanelContrast> shootOnPanels(const std::filesystem::path& iconThemePath, const std::string& iconName,
                                           const std::filesystem::path& stem) {
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, iconThemePath.c_str());
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, iconName.c_str(), kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE);
    PanelContrast contrast;
    bool ok = info != nullptr;
    for (const Panel& panel : {Panel{"light", 0xf6f5f4ff, "#2e3436"}, Panel{"dark", 0x242424ff, "#eeeeec"}}) {
        if (!ok) break;
        GdkRGBA fg;
        gdk_rgba_parse(&fg, panel.foreground);
        // Symbolic icons are recoloured with the panel's own text colour; others load as drawn.
        GdkPixbuf* icon = gtk_icon_info_is_symbolic(info)
                              ? gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr)
                              : gtk_icon_info_load_icon(info, nullptr);
        if (!icon) {
            ok = false;
            break;
        }
        GdkPixbuf* bar = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kPanelWidth, kPanelHeight);
        gdk_pixbuf_fill(bar, panel.background);
        // Centres the icon: x = (64-22)/2 = 21, y = (28-22)/2 = 3.
        const int x = (kPanelWidth - kIconSize) / 2, y = (kPanelHeight - kIconSize) / 2;
        int w = std::min(gdk_pixbuf_get_width(icon), kIconSize), h = std::min(gdk_pixbuf_get_height(icon), kIconSize);
        gdk_pixbuf_composite(icon, bar, x, y, w, h, x, y, 1, 1, GDK_INTERP_BILINEAR, 255);
        // Red, green and blue come from the top three bytes; the light panel gives 246, 245, 244,
        // a brightness of 245.
        const guchar background[3] = {guchar(panel.background >> 24), guchar(panel.background >> 16),
                                      guchar(panel.background >> 8)};
        int most = 0;
        const guchar* pixels = gdk_pixbuf_get_pixels(bar);
        int stride = gdk_pixbuf_get_rowstride(bar), channels = gdk_pixbuf_get_n_channels(bar);
        for (int row = 0; row < kPanelHeight; ++row)
            for (int col = 0; col < kPanelWidth; ++col)
                most = std::max(most, std::abs(brightness(pixels + row * stride + col * channels) - brightness(background)));
        (panel.name[0] == 'l' ? contrast.light : contrast.dark) = most;
        auto file = stem.string() + "-" + panel.name + ".png";
        // A failed save ends the loop at the next check, so the dark strip is not drawn once the
        // light one fails.
        ok = gdk_pixbuf_save(bar, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(bar);
        g_object_unref(icon);
    }
    if (info) g_object_unref(info);
    g_object_unref(theme);
    if (!ok) return std::nullopt;
    return contrast;
}

}  // namespace quilvex::testing

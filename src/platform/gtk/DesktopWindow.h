#pragma once
// One application window of the desktop: its content (web view with a spinner over it, the
// download progress bar, the navigation bar), closing that only hides, its position kept in the
// defaults under "NSWindow Frame <autosave name>", and alerts as dialogs modal to it (sheets).
// Main thread only.
#include "platform/Defaults.h"
#include "platform/UI.h"

#include <memory>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace quilvex {

class DesktopWindow final : public Window, public std::enable_shared_from_this<DesktopWindow> {
public:
    static std::shared_ptr<DesktopWindow> create(GtkApplication* app, WindowSpec spec, std::shared_ptr<Defaults> defaults);
    ~DesktopWindow() override;
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    const WindowSpec& spec() const override { return spec_; }
    bool isVisible() const override;
    void makeKeyAndOrderFront() override;
    void close() override;
    bool hasAttachedSheet() const override { return sheets_ > 0; }
    void beginSheet(const Alert& alert, std::function<void()> onEnd) override;
    void setContent(std::shared_ptr<WindowContent> content) override;
    void setDownloadProgress(std::optional<double> fraction) override;

    GtkWidget* widget() const { return window_; }
    void iconify();

    // The key under which the frame is kept.
    static std::string frameKey(const std::string& autosaveName) { return "NSWindow Frame " + autosaveName; }

private:
    DesktopWindow(WindowSpec spec, std::shared_ptr<Defaults> defaults);
    void build(GtkApplication* app);
    void refreshContent();
    void saveFrame();
    void restoreFrame();

    WindowSpec spec_;
    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<WindowContent> content_;
    GtkWidget* window_ = nullptr;
    GtkWidget* webBox_ = nullptr;
    GtkWidget* webWidget_ = nullptr;  // weak
    GtkWidget* spinner_ = nullptr;
    GtkWidget* progress_ = nullptr;
    GtkWidget* navBar_ = nullptr;
    int sheets_ = 0;
    bool frameRestored_ = false;
};

// The dialog of an alert: its title as the primary text, its message below, its buttons (one
// "OK" when it names none) answering 1000, 1001, ... in order.
GtkWidget* makeAlertDialog(GtkWidget* parent, const Alert& alert);
// The button index of a dialog's response made by makeAlertDialog; -1 for any other response
// (the dialog closed without a choice).
int alertButtonOfResponse(int response);

}  // namespace quilvex

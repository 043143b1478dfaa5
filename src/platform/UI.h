#pragma once
// The desktop user interface as the application shell uses it: activation, the main menu,
// windows, alerts and the about panel. The GTK adapter comes with the desktop front end;
// HeadlessUI (HeadlessUI.h) records what would be shown and serves both the headless
// program and the tests. Main thread only.
#include "platform/WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

// One menu item as the shell builds it. Titles keep their localization key for inspection.
struct MenuItem {
    bool separator = false;
    std::string titleKey;  // localization key ("" when the title is empty)
    std::string title;     // the localized title
    std::string action;    // selector name, e.g. "quit"
    std::string keyEquivalent;
    std::vector<std::string> modifiers;  // "Command", "Option", "Control", "Shift"
    std::string target;                  // "delegate", "application" or "" (responder chain)
    std::shared_ptr<struct Menu> submenu;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct Alert {
    std::string messageText;      // the title
    std::string informativeText;  // the message
    std::vector<std::string> buttons{};  // button titles, first is the default; empty: one "OK"
    std::string checkbox{};              // a check box under the text ("Remember my choice"); empty: none
};

// How the user left an alert shown with UI::showAlert.
struct AlertAnswer {
    int button = -1;        // index into the buttons; -1: closed without choosing
    bool checked = false;   // the check box's state
};

struct WindowSpec {
    std::string title;
    int width = 0;
    int height = 0;
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    bool resizable = true;
    std::string frameAutosaveName;
};

// What the manage-tunnels window shows: the web view, the navigation bar of buttons under it
// and a spinner over it while a page loads. The web front end provides it and keeps its state;
// the adapter lays it out and reads it again whenever the change handler runs. Main thread.
class WindowContent {
public:
    struct Button {
        std::string imageFile;  // the button's image
        int imageSize = 40;     // points, square
        std::function<void()> action;
    };
    virtual ~WindowContent() = default;
    // Null once the web view has been torn down.
    virtual std::shared_ptr<WebView> webView() const = 0;
    virtual std::vector<Button> navigationButtons() const = 0;
    virtual bool progressVisible() const = 0;
    // `onChange` runs after the web view or the spinner's state changed; empty clears it.
    virtual void setChangeHandler(std::function<void()> onChange) = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const WindowSpec& spec() const = 0;
    virtual bool isVisible() const = 0;
    // Shows the window and makes it key.
    virtual void makeKeyAndOrderFront() = 0;
    // Closing only hides: the window object lives on and can be shown again.
    virtual void close() = 0;
    virtual bool hasAttachedSheet() const = 0;
    // Shows the alert as a sheet on this window; `onEnd` runs when it is dismissed.
    virtual void beginSheet(const Alert& alert, std::function<void()> onEnd) = 0;
    // The window's content; a window without one shows nothing.
    virtual void setContent(std::shared_ptr<WindowContent>) {}
    // A progress bar for a download: the fraction done (0...1), or absent to hide the bar.
    virtual void setDownloadProgress(std::optional<double>) {}
};

class UI {
public:
    virtual ~UI() = default;
    virtual void setActivationPolicyRegular() = 0;
    virtual bool activationPolicyIsRegular() const = 0;
    virtual void activateIgnoringOtherApps() = 0;
    virtual void setMainMenu(std::shared_ptr<Menu> menu) = 0;
    virtual std::shared_ptr<Window> createWindow(const WindowSpec& spec) = 0;
    // Runs the alert modally; returns once it is dismissed (true), or once endModalSessions()
    // took it away (false: nobody answered, so nothing it asks for may happen).
    [[nodiscard]] virtual bool runModal(const Alert& alert) = 0;
    // Shows the alert without blocking anything (no nested loop, the window stays usable);
    // `onEnd` runs once, on the main thread, when the user answers or closes it.
    virtual void showAlert(const Alert& alert, std::function<void(const AlertAnswer&)> onEnd) = 0;
    // At quit: ends every modal alert at once, so none holds the process in its nested loop,
    // and answers later runModal() calls with false at once.
    virtual void endModalSessions() {}
    virtual void showAboutPanel(const std::string& applicationVersion, const std::string& version,
                                const std::string& credits) = 0;
};

}  // namespace quilvex

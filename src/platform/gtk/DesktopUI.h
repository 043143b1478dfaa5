#pragma once
// The user interface on a GTK 3 desktop: a GtkApplication (not unique: the single-instance
// hand-over of the program already makes one client per user, also without a display), its
// menu bar from the main menu, application windows that only hide when closed and keep their
// position in the standard defaults, alerts as message dialogs (a sheet is a dialog modal to its
// window; a modal alert blocks in a nested loop, where the main queue goes on), the about
// dialog, and a snapshot of the window as a PNG file. Main thread only.
#include "platform/Defaults.h"
#include "platform/UI.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _GSimpleAction GSimpleAction;
typedef struct _GVariant GVariant;

namespace quilvex {

class DesktopUI final : public UI, public std::enable_shared_from_this<DesktopUI> {
public:
    struct Options {
        std::string applicationId = "com.dravenholt.quilvex";
        std::string applicationName = "Quilvex";
        std::optional<std::filesystem::path> iconFile;
        // Window frames are kept here ("NSWindow Frame <autosave name>").
        std::shared_ptr<Defaults> defaults;
    };

    // Opens the display and sets GTK up; nullopt with `why` filled when there is no display to
    // use (no DISPLAY or WAYLAND_DISPLAY, or it cannot be opened). Call once, on the main thread.
    static std::shared_ptr<DesktopUI> open(Options options, std::string& why);
    ~DesktopUI() override;

    // Menu actions that are not the window's own (about, quit) go here.
    void setMenuActionHandler(std::function<void(const std::string& action)> handler) {
        menuActionHandler_ = std::move(handler);
    }

    void setActivationPolicyRegular() override { regular_ = true; }
    bool activationPolicyIsRegular() const override { return regular_; }
    void activateIgnoringOtherApps() override;
    void setMainMenu(std::shared_ptr<Menu> menu) override;
    std::shared_ptr<Window> createWindow(const WindowSpec& spec) override;
    bool runModal(const Alert& alert) override;
    void showAlert(const Alert& alert, std::function<void(const AlertAnswer&)> onEnd) override;
    void endModalSessions() override;
    void showAboutPanel(const std::string& applicationVersion, const std::string& version,
                        const std::string& credits) override;

    // Writes the first visible window as a PNG file; an error text, or nullopt when written.
    [[nodiscard]] std::optional<std::string> snapshot(const std::filesystem::path& file) const;

    struct Impl;

private:
    explicit DesktopUI(Options options);
    static void onMenuAction(GSimpleAction*, GVariant*, void* data);
    void performAction(const std::string& action);

    std::shared_ptr<Impl> impl_;
    bool regular_ = false;
    std::function<void(const std::string&)> menuActionHandler_;
};

}  // namespace quilvex

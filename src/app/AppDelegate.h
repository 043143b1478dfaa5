#pragma once
// The application delegate: creates the long-lived objects in a fixed order at launch, reacts
// to the lifecycle events and tears everything down at the end. Main queue only.
#include "app/Services.h"
#include "app/StatusMenu.h"
#include "platform/Platform.h"
#include "platform/ProcessState.h"
#include "platform/UI.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

class AppDelegate : public StatusMenuWindowDelegate,
                    public StatusMenuApplicationDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
public:
    struct Options {
        // Started by the login item: the window is prepared but not brought to the front.
        bool hidden = false;
        // Pause before the first repetition of the helper registration; doubles up to the cap.
        std::chrono::milliseconds helperRetryPause{1000};
        std::chrono::milliseconds helperRetryPauseCap{60000};
    };

    // `terminate` asks the application to terminate (it then calls applicationShouldTerminate
    // and applicationWillTerminate). `out` receives the --version/--buildnumber output.
    AppDelegate(Platform& platform, ProcessState& state, AppServices services, std::shared_ptr<UI> ui,
                std::function<void()> terminate, Options options, std::ostream& out);
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching(const std::vector<std::string>& arguments);
    // True: terminate now.
    bool applicationShouldTerminate();
    void applicationWillTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    void applicationDidResignActive();
    void applicationDidBecomeActive();
    void systemDidWake();

    // Menu actions. Quitting from the menu is the one ending that removes the login item;
    // a session that ends or a signal keeps it. With a tunnel up, quit asks once whether to
    // disconnect first or to leave the tunnel running (then a notification says how to stop
    // it), unless the user had the answer remembered.
    void quit() override;
    // The manage-tunnels window: its first size and the bounds the user may resize it within.
    static constexpr int kWindowWidth = 400, kWindowHeight = 720;
    static constexpr int kWindowMinWidth = 360, kWindowMinHeight = 560;
    static constexpr int kWindowMaxWidth = 1200, kWindowMaxHeight = 1400;
    // The remembered answer to the quit question: kQuitDisconnects or kQuitStaysConnected.
    static constexpr const char* kQuitChoiceKey = "QuitWithTunnelUp";
    static constexpr const char* kQuitDisconnects = "disconnect";
    static constexpr const char* kQuitStaysConnected = "stay";
    void aboutClicked() override;

    void showManageTunnelsWindow(std::function<void(std::shared_ptr<Window>)> completion);
    // The status menu's "Manage tunnels" entry.
    void showManageTunnelsWindow() override { showManageTunnelsWindow(nullptr); }
    void bringToFront(std::function<void()> completion);
    // Prints the value for --version / --buildnumber and asks to terminate. True when it did.
    bool handleCommandLineOptions(const std::vector<std::string>& arguments);
    // Both proxy and resolver health checks.
    void runHealthChecks();
    // A later start of the program handed over to this one: it shows its window, as a reopen.
    void reopenFromAnotherLaunch();

    // State, for the shell's owners and for tests.
    const std::shared_ptr<TunnelList>& tunnelsManager() const { return tunnelsManager_; }
    const std::shared_ptr<Window>& manageTunnelsWindow() const { return manageTunnelsWindowObject_; }
    const std::optional<TunnelStatus>& origTunnelStatus() const { return origTunnelStatus_; }
    const std::shared_ptr<WebFrontEnd>& webViewController() const { return webViewController_; }
    // The process's one web front end, created on first use.
    std::shared_ptr<WebFrontEnd> sharedWebViewController();

private:
    void tunnelsManagerLoaded(TunnelsManagerFactory::Result result);
    void afterLoad();
    void registerHelper(std::chrono::milliseconds pause);
    bool tunnelIsUp() const;
    void askBeforeQuitting();
    void quitNow();
    void disconnectAndQuit();
    void quitStayingConnected();

    Platform& platform_;
    ProcessState& state_;
    AppServices services_;
    std::shared_ptr<UI> ui_;
    std::function<void()> terminate_;
    Options options_;
    std::ostream& out_;

    std::shared_ptr<TunnelList> tunnelsManager_;
    std::shared_ptr<Window> manageTunnelsWindowObject_;
    std::optional<TunnelStatus> origTunnelStatus_;
    std::shared_ptr<WebFrontEnd> webViewController_;
    std::shared_ptr<WebFrontEnd> sharedWebViewController_;
    bool statusUICreated_ = false;
    bool startingUp_ = false;
    bool loginItemRegistered_ = false;
    bool quitFromMenu_ = false;
    bool quitQuestionOpen_ = false;
    ObservationToken wakeObservation_;
};

// Prints the bundle's value for "--version" ("CFBundleShortVersionString") and then for
// "--buildnumber" ("CFBundleVersion") when the option is among `arguments` and the key is
// present. True when anything was printed: the program then ends without starting up.
bool printCommandLineOptions(const Bundle& bundle, const std::vector<std::string>& arguments, std::ostream& out);

// Name of the notification posted when the system wakes from sleep.
inline constexpr const char* kDidWakeNotification = "NSWorkspaceDidWakeNotification";

}  // namespace quilvex

#pragma once
// The parts of this build that follow the tunnel for the user: the connection monitor, and the
// status menu, status item and tracker created once the tunnel list has loaded. The web front
// end reaches the loaded tunnels manager through tunnelsManager().
#include "app/Services.h"
#include "diagnostics/connmon/ConnMon.h"
#include "platform/Platform.h"
#include "platform/ProcessState.h"
#include "platform/UI.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quilvex {

class ConnMon;
class StatusMenu;
class StatusItemController;
class TunnelsManager;
class TunnelsTracker;
class TunnelNotifications;
class StatusMenuWindowDelegate;
class StatusMenuApplicationDelegate;

// What the tunnel front end reaches outside the process; tests put their own in place.
struct TunnelFrontEndPorts {
    NetworkStatus* network = nullptr;  // null: the process's shared one
    // The tunnel server's port the connection monitor knocks on.
    std::uint16_t tunnelServerPort = ConnMon::kTunnelServerPort;
    std::function<bool()> openNetworkSettings;  // null: the desktop's settings program
};

class TunnelFrontEnd : public std::enable_shared_from_this<TunnelFrontEnd> {
public:
    using Ports = TunnelFrontEndPorts;

    // `alertWindow` is the manage-tunnels window (null: none); `webFrontEnd` the shared web view
    // controller, made on first use.
    static std::shared_ptr<TunnelFrontEnd> create(Platform& platform, ProcessState& state, std::shared_ptr<UI> ui,
                                                  std::function<std::shared_ptr<Window>()> alertWindow,
                                                  std::function<std::shared_ptr<WebFrontEnd>()> webFrontEnd,
                                                  Ports ports = {});

    std::shared_ptr<ConnectionMonitorService> connectionMonitor();
    // The connection monitor, made on first use (it reaches the shared network status, which
    // start-up starts at its own step). Any thread.
    std::shared_ptr<ConnMon> monitor();
    std::shared_ptr<StatusUIService> statusUI();
    // Main queue; null until the tunnel list has loaded.
    std::shared_ptr<TunnelsManager> tunnelsManager() const { return manager_; }

    // For the desktop front end.
    const std::shared_ptr<StatusMenu>& statusMenu() const { return menu_; }
    const std::shared_ptr<StatusItemController>& statusItemController() const { return item_; }
    const std::shared_ptr<TunnelsTracker>& tracker() const { return tracker_; }

    void setDelegates(std::weak_ptr<StatusMenuWindowDelegate> window,
                      std::weak_ptr<StatusMenuApplicationDelegate> application);
    void createStatusUI(std::shared_ptr<TunnelList> list);

    ~TunnelFrontEnd();

private:
    TunnelFrontEnd(Platform& platform, ProcessState& state, std::shared_ptr<UI> ui,
                   std::function<std::shared_ptr<Window>()> alertWindow,
                   std::function<std::shared_ptr<WebFrontEnd>()> webFrontEnd, Ports ports);
    void setMonitorHooks(ConnMon& monitor);
    void presentAlert(const std::string& title, const std::string& message, std::function<void()> onPresented);
    // Re-reads the tunnel's figures for the status line and the notifications every few seconds
    // while the menu exists: often enough that "connected" follows the first handshake closely.
    void scheduleStatusRefresh();
    // The tunnel's server went silent: the status line and one notification say so.
    void tellServerLost();
    static constexpr std::chrono::seconds kStatusRefreshInterval{1};

    Platform& platform_;
    ProcessState& state_;
    std::shared_ptr<UI> ui_;
    std::function<std::shared_ptr<Window>()> alertWindow_;
    std::function<std::shared_ptr<WebFrontEnd>()> webFrontEnd_;
    Ports ports_;
    std::once_flag monitorOnce_;
    std::shared_ptr<ConnMon> monitor_;
    std::shared_ptr<TunnelsManager> manager_;
    std::shared_ptr<StatusMenu> menu_;
    std::shared_ptr<Cancellable> statusRefresh_;  // the next refresh; cancelled with this object
    std::shared_ptr<StatusItemController> item_;
    std::shared_ptr<TunnelsTracker> tracker_;
    std::shared_ptr<TunnelNotifications> notifications_;
    std::weak_ptr<StatusMenuWindowDelegate> windowDelegate_;
    std::weak_ptr<StatusMenuApplicationDelegate> applicationDelegate_;
};

}  // namespace quilvex

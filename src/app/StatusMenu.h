#pragma once
// The status item's menu as a model: a status line with the current tunnel's state, a hidden
// line below it, the entry that opens the manage-tunnels window, about and quit. Once attached
// to the status item it pushes its entries there on every change and takes the item's picks.
// Main queue only.
#include "platform/Bundle.h"
#include "platform/StatusItem.h"
#include "platform/TunnelStatsFile.h"
#include "tunnel-management/TunnelContainer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex {

class TunnelsManager;

// The application delegate shows the manage-tunnels window for the menu.
class StatusMenuWindowDelegate {
public:
    virtual ~StatusMenuWindowDelegate() = default;
    virtual void showManageTunnelsWindow() = 0;
};

// The application delegate takes the about and quit entries.
class StatusMenuApplicationDelegate {
public:
    virtual ~StatusMenuApplicationDelegate() = default;
    virtual void aboutClicked() = 0;
    virtual void quit() = 0;
};

struct StatusMenuItem {
    enum class Action { none, manageTunnels, about, quit };
    std::string title;
    Action action = Action::none;
    bool enabled = true;
    bool hidden = false;
    bool separator = false;
};

class StatusMenu : public std::enable_shared_from_this<StatusMenu> {
public:
    static constexpr std::size_t firstTunnelMenuItemIndex = 3;

    StatusMenu(std::shared_ptr<TunnelsManager> tunnelsManager, std::shared_ptr<const Bundle> bundle);

    const std::string& title() const { return title_; }
    const std::vector<StatusMenuItem>& items() const { return items_; }
    const StatusMenuItem& statusMenuItem() const { return items_[0]; }
    const StatusMenuItem& networksMenuItem() const { return items_[1]; }

    const std::shared_ptr<TunnelContainer>& currentTunnel() const { return currentTunnel_; }
    // Every assignment updates the status line.
    void setCurrentTunnel(std::shared_ptr<TunnelContainer> tunnel);

    // Where the running tunnel's figures come from (the provider's stats file in production).
    // With a reader set, a connected tunnel's status line tells the age of its latest handshake
    // ("Connected · last handshake 12 s ago"); before the first one it is still connecting
    // ("Connecting · no handshake yet").
    using StatsReader = std::function<std::optional<TunnelStatsRecord>(const TunnelContainer&)>;
    void setStatsReader(StatsReader reader, std::function<std::chrono::system_clock::time_point()> now);
    // Reads the figures again and updates the status line; the owner calls it every few seconds.
    void refreshStatusLine();
    // The tunnel's server stopped answering: the status line says so until the next connect.
    void setServerLost();
    void setWindowDelegate(std::weak_ptr<StatusMenuWindowDelegate> delegate) { windowDelegate_ = std::move(delegate); }
    void setApplicationDelegate(std::weak_ptr<StatusMenuApplicationDelegate> delegate) {
        applicationDelegate_ = std::move(delegate);
    }
    // The "Manage tunnels" entry.
    void manageTunnelsClicked();

    // Shows the menu on `item` from now on and answers its picks.
    void attach(std::weak_ptr<StatusItem> item);
    // The entries as the status item shows them; actions "manageTunnelsClicked", "aboutClicked", "quit".
    std::vector<StatusItemMenuEntry> entries() const;
    // An entry the user picked, by its action; unknown actions do nothing.
    void perform(const std::string& action);

    // The localization key of a status; "tunnelStatusInactive" without a tunnel.
    static std::string_view statusKey(const std::optional<TunnelStatus>& status);

private:
    std::string statusLine(const std::optional<TunnelStatus>& status) const;
    std::string handshakeText(const std::optional<TunnelStatsRecord>& stats) const;
    void push() const;

    std::shared_ptr<TunnelsManager> tunnelsManager_;
    std::shared_ptr<const Bundle> bundle_;
    std::string title_;
    std::vector<StatusMenuItem> items_;
    std::shared_ptr<TunnelContainer> currentTunnel_;
    std::weak_ptr<StatusMenuWindowDelegate> windowDelegate_;
    std::weak_ptr<StatusMenuApplicationDelegate> applicationDelegate_;
    std::weak_ptr<StatusItem> item_;
    StatsReader statsReader_;
    std::function<std::chrono::system_clock::time_point()> now_;
    bool serverLost_ = false;
};

}  // namespace quilvex

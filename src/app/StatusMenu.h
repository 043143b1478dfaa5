#pragma once
// The status item's menu as a model: a status line with the current tunnel's state, a hidden
// line below it, the entry that opens the manage-tunnels window, about and quit. The desktop
// front end draws it; tests read it. Main queue only.
#include "platform/Bundle.h"
#include "tunnel-management/TunnelContainer.h"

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

struct StatusMenuItem {
    enum class Action { none, manageTunnels, about, quit };
    std::string title;
    Action action = Action::none;
    bool enabled = true;
    bool hidden = false;
    bool separator = false;
};

class StatusMenu {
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
    void setWindowDelegate(std::weak_ptr<StatusMenuWindowDelegate> delegate) { windowDelegate_ = std::move(delegate); }
    // The "Manage tunnels" entry.
    void manageTunnelsClicked();

    // The localization key of a status; "tunnelStatusInactive" without a tunnel.
    static std::string_view statusKey(const std::optional<TunnelStatus>& status);

private:
    std::string statusLine(const std::optional<TunnelStatus>& status) const;

    std::shared_ptr<TunnelsManager> tunnelsManager_;
    std::shared_ptr<const Bundle> bundle_;
    std::string title_;
    std::vector<StatusMenuItem> items_;
    std::shared_ptr<TunnelContainer> currentTunnel_;
    std::weak_ptr<StatusMenuWindowDelegate> windowDelegate_;
};

}  // namespace quilvex

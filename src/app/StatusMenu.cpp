#include "app/StatusMenu.h"

namespace quilvex {

StatusMenu::StatusMenu(std::shared_ptr<TunnelsManager> tunnelsManager, std::shared_ptr<const Bundle> bundle)
    : tunnelsManager_(std::move(tunnelsManager)), bundle_(std::move(bundle)) {
    using Action = StatusMenuItem::Action;
    title_ = bundle_->localizedString("macMenuTitle");
    items_ = {
        {statusLine(std::nullopt), Action::none, false, false, false},
        {"", Action::none, false, true, false},
        {"", Action::none, true, false, true},
        {bundle_->localizedString("macMenuManageTunnels"), Action::manageTunnels, true, false, false},
        {"", Action::none, true, false, true},
        {bundle_->localizedString("macMenuAbout"), Action::about, true, false, false},
        {bundle_->localizedString("macMenuQuit"), Action::quit, true, false, false},
    };
}

std::string_view StatusMenu::statusKey(const std::optional<TunnelStatus>& status) {
    switch (status.value_or(TunnelStatus::inactive)) {
        case TunnelStatus::inactive: return "tunnelStatusInactive";
        case TunnelStatus::activating: return "tunnelStatusActivating";
        case TunnelStatus::active: return "tunnelStatusActive";
        case TunnelStatus::deactivating: return "tunnelStatusDeactivating";
        case TunnelStatus::reasserting: return "tunnelStatusReasserting";
        case TunnelStatus::restarting: return "tunnelStatusRestarting";
        case TunnelStatus::waiting: return "tunnelStatusWaiting";
    }
    return "tunnelStatusInactive";
}

std::string StatusMenu::statusLine(const std::optional<TunnelStatus>& status) const {
    auto format = bundle_->localizedString("macStatus (%@)");
    auto text = bundle_->localizedString(std::string(statusKey(status)));
    auto at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.replace(at, 2, text);
}

void StatusMenu::setCurrentTunnel(std::shared_ptr<TunnelContainer> tunnel) {
    currentTunnel_ = std::move(tunnel);
    items_[0].title = statusLine(currentTunnel_ ? std::optional(currentTunnel_->status()) : std::nullopt);
    items_[1].title.clear();
    items_[1].hidden = true;
}

void StatusMenu::manageTunnelsClicked() {
    if (auto delegate = windowDelegate_.lock()) delegate->showManageTunnelsWindow();
}

}  // namespace quilvex

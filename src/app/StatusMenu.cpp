/*
 * Builds the menu's seven entries from localized strings, keeps entry 0 (the status line) in step
 * with the current tunnel, its handshake figures and a lost-server flag, and sends entries and
 * tooltip to the attached status item when that line changes. setCurrentTunnel and setServerLost
 * both go through refreshStatusLine, which is where the line is computed. Picks come back as
 * action strings through the handler that attach installs, and perform routes them to the window
 * or application delegate, both held weakly.
 */
#include "app/StatusMenu.h"

#include "platform/LocalizationKey.h"

namespace quilvex {

namespace {

// These strings are the only link between entries() and perform(): one sends them to the item and
// the other compares picks against them. The trailing return covers a value outside the listed
// enumerators.
const char* actionName(StatusMenuItem::Action action) {
    switch (action) {
        case StatusMenuItem::Action::none: return "";
        case StatusMenuItem::Action::manageTunnels: return "manageTunnelsClicked";
        case StatusMenuItem::Action::about: return "aboutClicked";
        case StatusMenuItem::Action::quit: return "quit";
    }
    return "";
}

}  // namespace

StatusMenu::StatusMenu(std::shared_ptr<TunnelsManager> tunnelsManager, std::shared_ptr<const Bundle> bundle)
    : tunnelsManager_(std::move(tunnelsManager)), bundle_(std::move(bundle)) {
    using Action = StatusMenuItem::Action;
    title_ = bundle_->localizedString("macMenuTitle");
    // Each row is title, action, enabled, hidden, separator: 0 is the disabled status line, 1 the
    // hidden line, 2 and 4 separators, 3 manage tunnels (firstTunnelMenuItemIndex). Other methods
    // index items_[0] and items_[1] directly, so this order must hold.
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

// No tunnel maps to inactive through value_or; the trailing return covers values outside the enum.
std::string_view StatusMenu::statusKey(const std::optional<TunnelStatus>& status) {
    switch (status.value_or(TunnelStatus::inactive)) {
        case TunnelStatus::inactive: return localizationKey("tunnelStatusInactive");
        case TunnelStatus::activating: return localizationKey("tunnelStatusActivating");
        case TunnelStatus::active: return localizationKey("tunnelStatusActive");
        case TunnelStatus::deactivating: return localizationKey("tunnelStatusDeactivating");
        case TunnelStatus::reasserting: return localizationKey("tunnelStatusReasserting");
        case TunnelStatus::restarting: return localizationKey("tunnelStatusRestarting");
        case TunnelStatus::waiting: return localizationKey("tunnelStatusWaiting");
    }
    return localizationKey("tunnelStatusInactive");
}

// The status text replaces the first "%@" of the localized format; for example "Status: %@" with
// "Active" gives "Status: Active". A translation without the placeholder is returned as it is,
// with no status in it.
std::string StatusMenu::statusLine(const std::optional<TunnelStatus>& status) const {
    auto format = bundle_->localizedString("macStatus (%@)");
    auto text = bundle_->localizedString(std::string(statusKey(status)));
    auto at = format.find("%@");
    if (at == std::string::npos) return format;
    return format.replace(at, 2, text);
}

// An empty result tells refreshStatusLine to append nothing. now_ is only called once a reader has
// returned a handshake, so setting the reader and the clock together keeps it callable.
std::string StatusMenu::handshakeText(const std::optional<TunnelStatsRecord>& stats) const {
    if (!stats) return {};
    if (!stats->lastHandshake) return bundle_->localizedString("tunnelNoHandshakeYet");
    auto age = handshakeAge(*stats->lastHandshake, now_());
    // The age's unit picks the key and its count fills "%@"; with 12 seconds the seconds key is
    // used and "12" is put in.
    const char* key = age.unit == HandshakeAge::Unit::seconds   ? localizationKey("tunnelHandshakeSecondsAgo (%@)")
                      : age.unit == HandshakeAge::Unit::minutes ? localizationKey("tunnelHandshakeMinutesAgo (%@)")
                                                                : localizationKey("tunnelHandshakeHoursAgo (%@)");
    auto format = bundle_->localizedString(key);
    auto at = format.find("%@");
    if (at != std::string::npos) format.replace(at, 2, std::to_string(age.count));
    return format;
}

void StatusMenu::setCurrentTunnel(std::shared_ptr<TunnelContainer> tunnel) {
    currentTunnel_ = std::move(tunnel);
    // A new connection starts without the last one's loss.
    if (currentTunnel_ && currentTunnel_->status() == TunnelStatus::activating) serverLost_ = false;
    items_[0].title.clear();
    // Every tunnel change also empties and hides the second line.
    items_[1].title.clear();
    items_[1].hidden = true;
    refreshStatusLine();  // pushes: the line was cleared
}

// Without a reader, an active tunnel shows only its plain status line.
void StatusMenu::setStatsReader(StatsReader reader, std::function<std::chrono::system_clock::time_point()> now) {
    statsReader_ = std::move(reader);
    now_ = std::move(now);
}

// The flag stays set until setCurrentTunnel receives a tunnel that is activating.
void StatusMenu::setServerLost() {
    serverLost_ = true;
    refreshStatusLine();
}

void StatusMenu::refreshStatusLine() {
    // No tunnel gives nullopt, which statusLine shows as inactive.
    auto status = currentTunnel_ ? std::optional(currentTunnel_->status()) : std::nullopt;
    std::string line = statusLine(status);
    // The protocol has no connection: "connected" alone would hide a peer that never answers.
    if (serverLost_ && (!status || status == TunnelStatus::active || status == TunnelStatus::inactive)) {
        // In the transitional states the plain status is shown while the flag stays set.
        line += " \u00b7 " + bundle_->localizedString("tunnelServerLost");
    } else if (status == TunnelStatus::active) {
        // Figures are read only for an active tunnel without a lost server.
        auto stats = statsReader_ ? statsReader_(*currentTunnel_) : std::nullopt;
        // Up, but nothing carried before the first handshake.
        if (stats && !stats->lastHandshake) line = statusLine(TunnelStatus::activating);
        // Active with a reader that has figures but no handshake: the line becomes the activating
        // text and then gets the no-handshake suffix.
        if (auto extra = handshakeText(stats); !extra.empty()) line += " \u00b7 " + extra;
    }
    // Skipping an unchanged line keeps the periodic refresh from reinstalling the menu every few
    // seconds.
    if (line == items_[0].title) return;
    items_[0].title = std::move(line);
    push();
}

void StatusMenu::manageTunnelsClicked() {
    // With the delegate gone, the click does nothing.
    if (auto delegate = windowDelegate_.lock()) delegate->showManageTunnelsWindow();
}

}  // namespace quilvex

namespace quilvex {

// An expired item is stored but gets no handler and no menu; each attach replaces the handler.
void StatusMenu::attach(std::weak_ptr<StatusItem> item) {
    item_ = std::move(item);
    auto shown = item_.lock();
    if (!shown) return;
    // The item holds the menu (through its controller): the handler must not hold it back.
    shown->setActionHandler([weak = weak_from_this()](const std::string& action) {
        if (auto self = weak.lock()) self->perform(action);
    });
    // The item shows the current entries right away instead of after the next change.
    push();
}

std::vector<StatusItemMenuEntry> StatusMenu::entries() const {
    std::vector<StatusItemMenuEntry> out;
    out.reserve(items_.size());
    for (const auto& it : items_) out.push_back({it.title, actionName(it.action), it.enabled, it.hidden, it.separator});
    return out;
}

// Nothing happens before attach or after the item is gone. The tooltip repeats the status line.
void StatusMenu::push() const {
    auto item = item_.lock();
    if (!item) return;
    item->setMenu(title_, entries());
    item->setToolTip(items_[0].title);
}

void StatusMenu::perform(const std::string& action) {
    // Manage tunnels is handled before the application delegate is looked up, so it works without
    // one.
    if (action == actionName(StatusMenuItem::Action::manageTunnels)) return manageTunnelsClicked();
    auto delegate = applicationDelegate_.lock();
    if (!delegate) return;
    // An empty or unknown action matches no branch and does nothing.
    if (action == actionName(StatusMenuItem::Action::about)) delegate->aboutClicked();
    else if (action == actionName(StatusMenuItem::Action::quit)) delegate->quit();
}

}  // namespace quilvex

/*
 * Lets a test choose a tray menu entry by its action, and lists the tray items whose owners still
 * hold them.
 */
#include "platform/HeadlessStatusItem.h"

namespace quilvex {

bool HeadlessStatusItem::pick(const std::string& action) {
    for (const auto& e : entries_) {
        // Entries with the same action that are hidden, disabled or separators are passed over, so
        // a later usable entry still gets picked.
        if (e.action != action || e.hidden || !e.enabled || e.separator) continue;
        if (handler_) handler_(action);
        // True only when a handler exists to hear the pick.
        return static_cast<bool>(handler_);
    }
    return false;
}

std::shared_ptr<StatusItem> HeadlessStatusBar::createStatusItem() {
    auto item = std::make_shared<HeadlessStatusItem>();
    items_.push_back(item);
    return item;
}

std::vector<std::shared_ptr<HeadlessStatusItem>> HeadlessStatusBar::items() const {
    std::vector<std::shared_ptr<HeadlessStatusItem>> alive;
    // Expired items are skipped but never pruned from items_.
    for (const auto& w : items_)
        if (auto item = w.lock()) alive.push_back(std::move(item));
    return alive;
}

}  // namespace quilvex

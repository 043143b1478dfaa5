#include "platform/tray/IndicatorStatusBar.h"

#include "platform/tray/IndicatorStatusItem.h"

namespace quilvex {

IndicatorStatusBar::IndicatorStatusBar(std::string id, std::string title) : id_(std::move(id)), title_(std::move(title)) {}

std::shared_ptr<StatusItem> IndicatorStatusBar::createStatusItem() {
    // A tray host keeps items apart by id: a second item of this process gets its own.
    auto id = made_++ == 0 ? id_ : id_ + "-" + std::to_string(made_);
    return std::make_shared<IndicatorStatusItem>(id, title_);
}

}  // namespace quilvex

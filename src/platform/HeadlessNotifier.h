#pragma once
// Notifications without a display: remembered in order, for the headless program and tests.
#include "platform/DesktopNotifier.h"

#include <vector>

namespace quilvex {

class HeadlessNotifier final : public DesktopNotifier {
public:
    void show(const DesktopNotification& notification) override { shown_.push_back(notification); }
    const std::vector<DesktopNotification>& shown() const { return shown_; }

private:
    std::vector<DesktopNotification> shown_;
};

}  // namespace quilvex

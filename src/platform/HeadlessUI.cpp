/*
 * Keeps the windows made through the headless UI and ends their sheets one at a time.
 */
#include "platform/HeadlessUI.h"

namespace quilvex {

bool HeadlessWindow::dismissSheet() {
    if (sheets_.empty()) return false;
    // Taken off the deque before onEnd runs, so onEnd may begin or dismiss another sheet.
    auto sheet = std::move(sheets_.front());
    sheets_.pop_front();
    if (sheet.onEnd) sheet.onEnd();
    return true;
}

std::shared_ptr<Window> HeadlessUI::createWindow(const WindowSpec& spec) {
    auto w = std::make_shared<HeadlessWindow>(spec);
    windows_.push_back(w);
    return w;
}

}  // namespace quilvex

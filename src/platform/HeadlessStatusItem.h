#pragma once
// The tray without a display: remembers the image and menu it would show, and lets a test pick
// an entry as the user would.
#include "platform/StatusItem.h"

namespace quilvex {

class HeadlessStatusItem final : public StatusItem {
public:
    void setImage(const std::filesystem::path& file) override { image_ = file; }
    void setToolTip(const std::string& text) override { toolTip_ = text; }
    void setMenu(const std::string& title, const std::vector<StatusItemMenuEntry>& entries) override {
        menuTitle_ = title;
        entries_ = entries;
    }
    void setActionHandler(std::function<void(const std::string& action)> handler) override {
        handler_ = std::move(handler);
    }

    const std::filesystem::path& image() const { return image_; }
    const std::string& menuTitle() const { return menuTitle_; }
    const std::string& toolTip() const { return toolTip_; }
    const std::vector<StatusItemMenuEntry>& entries() const { return entries_; }
    // Picks the visible, enabled entry with this action. False when there is none to pick.
    bool pick(const std::string& action);

private:
    std::filesystem::path image_;
    std::string menuTitle_;
    std::string toolTip_;
    std::vector<StatusItemMenuEntry> entries_;
    std::function<void(const std::string&)> handler_;
};

class HeadlessStatusBar final : public StatusBar {
public:
    std::shared_ptr<StatusItem> createStatusItem() override;
    // The items made so far, newest last (held weakly: a released item is gone from the tray).
    std::vector<std::shared_ptr<HeadlessStatusItem>> items() const;

private:
    std::vector<std::weak_ptr<HeadlessStatusItem>> items_;
};

}  // namespace quilvex

#pragma once
// The manage-tunnels window's content over the process's web view controller: its web view,
// the five navigation buttons with their bundle images, and the spinner's state.
#include "platform/UI.h"

#include <filesystem>
#include <memory>

namespace quilvex {

class WebViewController;

class ControllerWindowContent final : public WindowContent {
public:
    // `imageDir` holds "<name>.png" for each button. The controller is held weakly: once torn
    // down, the window shows nothing.
    ControllerWindowContent(std::weak_ptr<WebViewController> controller, std::filesystem::path imageDir)
        : controller_(std::move(controller)), imageDir_(std::move(imageDir)) {}

    std::shared_ptr<WebView> webView() const override;
    std::vector<Button> navigationButtons() const override;
    bool progressVisible() const override;
    void setChangeHandler(std::function<void()> onChange) override;

private:
    std::weak_ptr<WebViewController> controller_;
    std::filesystem::path imageDir_;
};

}  // namespace quilvex

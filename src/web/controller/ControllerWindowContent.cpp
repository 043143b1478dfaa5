/*
 * Serves the manage-tunnels window from a weakly held WebViewController. Every query locks the
 * controller first and answers empty (no web view, no spinner, no change handler) once it is gone.
 * Navigation buttons pair each entry of WebViewController::navButtons with the action at the same
 * index in kActions, so the two lists must stay in the same order.
 */
#include "web/controller/ControllerWindowContent.h"

#include "web/controller/WebViewController.h"

namespace quilvex {

namespace {

using Action = void (WebViewController::*)();
// In bar order, as WebViewController::navButtons.
constexpr Action kActions[] = {&WebViewController::loadRechargePage, &WebViewController::loadAccountPage,
                               &WebViewController::loadNetworkPage, &WebViewController::loadReferralPage,
                               &WebViewController::loadContactPage};
// Catches only a size mismatch between the two lists; a reordering still compiles.
static_assert(std::size(kActions) == WebViewController::navButtons.size());

}  // namespace

std::shared_ptr<WebView> ControllerWindowContent::webView() const {
    auto controller = controller_.lock();
    return controller ? controller->webView() : nullptr;
}

std::vector<WindowContent::Button> ControllerWindowContent::navigationButtons() const {
    std::vector<Button> buttons;
    for (std::size_t i = 0; i < WebViewController::navButtons.size(); ++i) {
        const auto& b = WebViewController::navButtons[i];
        buttons.push_back({(imageDir_ / (std::string(b.imageName) + ".png")).string(), b.imageSize,
                           [weak = controller_, action = kActions[i]] {
                               if (auto controller = weak.lock()) ((*controller).*action)();
                           }});
    }
    return buttons;
}

bool ControllerWindowContent::progressVisible() const {
    auto controller = controller_.lock();
    return controller && controller->progressVisible();
}

void ControllerWindowContent::setChangeHandler(std::function<void()> onChange) {
    if (auto controller = controller_.lock()) controller->setChangeObserver(std::move(onChange));
}

}  // namespace quilvex

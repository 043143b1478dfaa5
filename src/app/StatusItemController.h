#pragma once
// The status item as a model: which image it shows for the current tunnel (bright when active,
// dimmed when inactive or absent, a three-frame animation every 0.3 s in between). It owns the
// tray's status item and pushes every image into it, and holds the status menu installed there;
// tests read `image()` and drive the animation with manual time. Main queue only.
#include "platform/Bundle.h"
#include "platform/Queue.h"
#include "platform/StatusItem.h"
#include "tunnel-management/TunnelContainer.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace quilvex {

class StatusMenu;

class StatusItemController : public std::enable_shared_from_this<StatusItemController> {
public:
    static constexpr std::chrono::milliseconds kAnimationInterval{300};
    static constexpr const char* kImageWhenActive = "StatusBarIcon";
    static constexpr const char* kImageWhenInactive = "StatusBarIconDimmed";
    static constexpr std::array<const char*, 3> kAnimationImages = {"StatusBarIconDot1", "StatusBarIconDot2",
                                                                    "StatusBarIconDot3"};

    // Finds the five images in the bundle's "images" resources, creates the status item in
    // `statusBar` and shows the dimmed image. A missing image is a broken installation: the
    // program stops.
    static std::shared_ptr<StatusItemController> create(std::shared_ptr<Queue> main, const Bundle& bundle,
                                                        StatusBar& statusBar);
    ~StatusItemController();

    const std::shared_ptr<TunnelContainer>& currentTunnel() const { return currentTunnel_; }
    // Every assignment updates the image.
    void setCurrentTunnel(std::shared_ptr<TunnelContainer> tunnel);

    // The name of the image shown now, and its file.
    const std::string& image() const { return image_; }
    std::filesystem::path imageFile() const;
    bool isAnimating() const { return static_cast<bool>(animationTimer_); }
    int animationImageIndex() const { return animationImageIndex_; }

    const std::shared_ptr<StatusItem>& statusItem() const { return statusItem_; }
    // Installs the menu as the status item's menu; the item keeps it alive.
    void setMenu(std::shared_ptr<StatusMenu> menu);

private:
    StatusItemController(std::shared_ptr<Queue> main, std::filesystem::path imageDir,
                         std::shared_ptr<StatusItem> statusItem);
    void showImage(const std::string& name);
    void startAnimation();
    void stopAnimation();
    void animationTick();

    std::shared_ptr<Queue> main_;
    std::filesystem::path imageDir_;
    std::shared_ptr<StatusItem> statusItem_;
    std::shared_ptr<StatusMenu> menu_;
    std::shared_ptr<TunnelContainer> currentTunnel_;
    std::string image_;
    int animationImageIndex_ = 0;
    std::shared_ptr<Cancellable> animationTimer_;
};

}  // namespace quilvex

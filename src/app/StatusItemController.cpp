/*
 * Sets the status bar item's image from the current tunnel's status: inactive and active show
 * fixed images, and any other status cycles through the animation images on the main queue. create
 * checks that every image is in the bundle, builds the controller and shows the inactive image.
 * The animation is a chain of one-shot timers, where each tick schedules the next. stopAnimation
 * cancels the pending timer and rewinds the frame index.
 */
#include "app/StatusItemController.h"

#include "app/StatusMenu.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quilvex {

namespace {

// The bundle keeps its images in Resources/images.
std::string imageFileName(const std::string& name) { return "images/" + name + ".png"; }

}  // namespace

std::shared_ptr<StatusItemController> StatusItemController::create(std::shared_ptr<Queue> main, const Bundle& bundle,
                                                                   StatusBar& statusBar) {
    std::vector<std::string> names = {kImageWhenActive, kImageWhenInactive};
    names.insert(names.end(), kAnimationImages.begin(), kAnimationImages.end());
    for (const auto& name : names) {
        // A missing image ends the process at creation, with the image's name on stderr.
        if (!bundle.resource(imageFileName(name))) {
            std::fprintf(stderr, "Fatal error: status bar image %s is missing from the application bundle\n",
                         name.c_str());
            std::abort();
        }
    }
    // The object is owned by a shared_ptr before setCurrentTunnel runs, because the timers capture
    // weak_from_this.
    auto controller = std::shared_ptr<StatusItemController>(
        new StatusItemController(std::move(main), bundle.resources(), statusBar.createStatusItem()));
    controller->setCurrentTunnel(nullptr);
    return controller;
}

StatusItemController::StatusItemController(std::shared_ptr<Queue> main, std::filesystem::path imageDir,
                                           std::shared_ptr<StatusItem> statusItem)
    : main_(std::move(main)), imageDir_(std::move(imageDir)), statusItem_(std::move(statusItem)) {}

StatusItemController::~StatusItemController() {
    // A tick that still fires later finds the weak pointer expired and does nothing.
    if (animationTimer_) animationTimer_->cancel();
}

std::filesystem::path StatusItemController::imageFile() const { return imageDir_ / imageFileName(image_); }

void StatusItemController::showImage(const std::string& name) {
    image_ = name;
    statusItem_->setImage(imageFile());
}

void StatusItemController::setMenu(std::shared_ptr<StatusMenu> menu) {
    menu_ = std::move(menu);
    if (menu_) menu_->attach(statusItem_);
}

void StatusItemController::setCurrentTunnel(std::shared_ptr<TunnelContainer> tunnel) {
    currentTunnel_ = std::move(tunnel);
    // A null tunnel counts as inactive.
    auto status = currentTunnel_ ? currentTunnel_->status() : TunnelStatus::inactive;
    if (status == TunnelStatus::inactive) {
        stopAnimation();
        showImage(kImageWhenInactive);
    } else if (status == TunnelStatus::active) {
        stopAnimation();
        showImage(kImageWhenActive);
    } else {
        // Repeated calls while animating keep the running timer and the current frame.
        startAnimation();
    }
}

void StatusItemController::startAnimation() {
    if (animationTimer_) return;
    // The first animation image appears only after one interval; until then the previous image
    // stays.
    animationTimer_ = main_->asyncAfter(kAnimationInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->animationTick();
    });
}

void StatusItemController::animationTick() {
    showImage(kAnimationImages[static_cast<std::size_t>(animationImageIndex_)]);
    // The index wraps to 0 after the last image, e.g. with three images it runs 0, 1, 2, 0.
    animationImageIndex_ = (animationImageIndex_ + 1) % static_cast<int>(kAnimationImages.size());
    animationTimer_ = main_->asyncAfter(kAnimationInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->animationTick();
    });
}

void StatusItemController::stopAnimation() {
    if (!animationTimer_) return;
    animationTimer_->cancel();
    animationTimer_.reset();
    // The next animation starts again from the first image.
    animationImageIndex_ = 0;
}

}  // namespace quilvex

#pragma once
// What the self-update needs of the desktop: the user interface for its two questions and the
// way to quit the application. The application links them in once its objects exist; until
// then (and in tools) nothing is shown and nothing quits.
#include "platform/DesktopNotifier.h"
#include "platform/Queue.h"
#include "platform/UI.h"

#include <functional>
#include <memory>
#include <mutex>

namespace quilvex {

class UpdateDesktop {
public:
    explicit UpdateDesktop(std::shared_ptr<Queue> main) : main_(std::move(main)) {}

    void connect(std::shared_ptr<UI> ui, std::function<void()> quit) {
        std::lock_guard lock(mutex_);
        ui_ = std::move(ui);
        quit_ = std::move(quit);
    }
    std::shared_ptr<UI> ui() const {
        std::lock_guard lock(mutex_);
        return ui_;
    }
    // Desktop notifications (the update that is ready); none until set.
    void setNotifier(std::shared_ptr<DesktopNotifier> notifier) {
        std::lock_guard lock(mutex_);
        notifier_ = std::move(notifier);
    }
    std::shared_ptr<DesktopNotifier> notifier() const {
        std::lock_guard lock(mutex_);
        return notifier_;
    }
    // The manage-tunnels window, where the restart question and the download's progress show.
    void setWindow(std::function<std::shared_ptr<Window>()> window) {
        std::lock_guard lock(mutex_);
        window_ = std::move(window);
    }
    // Main queue: the window when there is one.
    std::shared_ptr<Window> window() const {
        std::function<std::shared_ptr<Window>()> w;
        {
            std::lock_guard lock(mutex_);
            w = window_;
        }
        return w ? w() : nullptr;
    }
    // Asks the application to quit, on the main queue.
    void quit() const {
        std::function<void()> q;
        {
            std::lock_guard lock(mutex_);
            q = quit_;
        }
        if (q) main_->async(std::move(q));
    }
    const std::shared_ptr<Queue>& main() const { return main_; }

private:
    std::shared_ptr<Queue> main_;
    mutable std::mutex mutex_;
    std::shared_ptr<UI> ui_;
    std::function<void()> quit_;
    std::shared_ptr<DesktopNotifier> notifier_;
    std::function<std::shared_ptr<Window>()> window_;
};

}  // namespace quilvex

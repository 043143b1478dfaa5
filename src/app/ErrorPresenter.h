#pragma once
// Every alert of the application goes through presentAlert, on the main queue.
#include "platform/UI.h"

#include <functional>
#include <memory>
#include <string>

namespace quilvex {

class ErrorPresenter {
public:
    // With a source window the alert becomes a sheet on it (after activating the application
    // and bringing the window to the front); without one it runs modally. `onPresented` runs
    // once the alert is built, before it shows; `onDismissal` after it closes.
    static void presentAlert(UI& ui, const std::string& title, const std::string& message,
                             std::shared_ptr<Window> source = nullptr,
                             std::function<void()> onPresented = nullptr,
                             std::function<void()> onDismissal = nullptr);
};

}  // namespace quilvex

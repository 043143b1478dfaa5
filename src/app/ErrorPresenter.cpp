#include "app/ErrorPresenter.h"

namespace quilvex {

void ErrorPresenter::presentAlert(UI& ui, const std::string& title, const std::string& message,
                                  std::shared_ptr<Window> source, std::function<void()> onPresented,
                                  std::function<void()> onDismissal) {
    Alert alert{title, message};
    if (onPresented) onPresented();
    if (source) {
        ui.activateIgnoringOtherApps();
        source->makeKeyAndOrderFront();
        source->beginSheet(alert, [onDismissal = std::move(onDismissal)] {
            if (onDismissal) onDismissal();
        });
        return;
    }
    // An alert taken away by quitting was not dismissed: what follows a dismissal does not run.
    if (ui.runModal(alert) && onDismissal) onDismissal();
}

}  // namespace quilvex

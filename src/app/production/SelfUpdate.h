#pragma once
// The self-update of this build: the shared Updater with its hand-off to the privileged
// helper, and the helper's registration as the shell's HelperRegistrationService.
#include "app/Services.h"
#include "platform/Platform.h"
#include "platform/ProcessState.h"
#include "platform/UI.h"

#include <functional>
#include <memory>

namespace quilvex {

class GlobalLogger;

// Creates the shared Updater (Updater::shared()) and returns the registration service.
std::shared_ptr<HelperRegistrationService> makeSelfUpdate(Platform& platform, ProcessState& state,
                                                          std::shared_ptr<GlobalLogger> logs);

// Links the user interface and the way to quit once the application object exists.
void connectSelfUpdateToDesktop(std::shared_ptr<UI> ui, std::function<void()> quit);
// The manage-tunnels window (null while there is none): the restart question becomes its sheet
// and the download's progress a bar in it, hidden again once the download is complete.
void connectSelfUpdateToWindow(std::function<std::shared_ptr<Window>()> window);

}  // namespace quilvex

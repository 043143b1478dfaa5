#pragma once
// The application object: owns the delegate and the main loop, and runs the termination
// sequence (should-terminate, will-terminate, end of the loop).
#include "app/AppDelegate.h"

#include <memory>
#include <vector>

namespace quilvex {

class Application {
public:
    // `stopLoop` ends the main loop once termination has run.
    Application(Platform& platform, ProcessState& state, AppServices services, std::shared_ptr<UI> ui,
                AppDelegate::Options options, std::ostream& out, std::function<void()> stopLoop);

    // Posts the launch (will-finish, did-finish) to the main queue.
    void launch(std::vector<std::string> arguments);
    // Asks to terminate: runs on the main queue; the delegate may refuse.
    void terminate();
    const std::shared_ptr<AppDelegate>& appDelegate() const { return appDelegate_; }
    bool terminated() const { return terminated_; }

private:
    Platform& platform_;
    std::shared_ptr<AppDelegate> appDelegate_;
    std::function<void()> stopLoop_;
    bool terminated_ = false;
};

// AppServices for this build: real services where they exist, inert ones otherwise. Alerts of
// the web front end go to `ui`, as sheets on the window `alertWindow` returns.
AppServices makeProductionServices(Platform& platform, ProcessState& state, std::shared_ptr<UI> ui,
                                   std::function<std::shared_ptr<Window>()> alertWindow);

// The program's entry: builds the application context and runs the main loop.
int applicationMain(int argc, char** argv);

}  // namespace quilvex

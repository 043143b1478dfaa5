#pragma once
// The application object: owns the delegate and the main loop, and runs the termination
// sequence (should-terminate, will-terminate, end of the loop).
#include "app/AppDelegate.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

// What a desktop front end brings to the program: its user interface, its web engine, where
// the menu actions meant for the delegate (about, quit) go, and a picture of the window.
struct DesktopFrontEnd {
    std::shared_ptr<UI> ui;
    std::shared_ptr<WebEngine> webEngine;
    std::function<void(std::function<void(const std::string& action)>)> setMenuActionHandler;
    // Writes the shown window as a PNG file: an error text, or nullopt once written.
    std::function<std::optional<std::string>(const std::filesystem::path& file)> snapshot;
};
// Opens the desktop for the program once its platform exists (moving the main queue onto the
// toolkit's loop); nullopt with `why` filled runs the program without a window.
using DesktopOpener = std::function<std::optional<DesktopFrontEnd>(Platform& platform, std::string& why)>;

// The program's entry: builds the application context and runs the main loop, with the
// desktop front end when `openDesktop` opens one.
int applicationMain(int argc, char** argv, const DesktopOpener& openDesktop = nullptr);

// Answers a request a tool sent over the single-instance socket: "snapshot NAME" writes the
// window as NAME.png into `snapshotDir` (only when set; NAME of letters, digits, '-', '_').
// Answers "ok <file>" or "error: <why>"; nullopt for anything else.
std::optional<std::string> answerToolRequest(const std::string& request,
                                             const std::optional<std::filesystem::path>& snapshotDir,
                                             const std::function<std::optional<std::string>(const std::filesystem::path&)>& snapshot);

// What the command line asks for. Options are looked for anywhere in the list; anything the
// program does not know is an error, so that a mistyped option never starts the client.
struct CommandLine {
    enum class Action { run, help, printValues, usageError };
    Action action = Action::run;
    bool hidden = false;  // "--hidden": started by the login item
    std::string error;    // usageError: what was wrong ("--deployment FILE" is read with the deployment)
};
CommandLine parseCommandLine(const std::vector<std::string>& arguments);
// The one-line synopsis, and the full text "--help" prints.
std::string usageLine();
std::string helpText();
// Exit status of a command line the program cannot use.
inline constexpr int kUsageExitStatus = 2;

// The request a tool sends for a snapshot, and the variable that names the folder it goes to.
inline constexpr const char* kSnapshotRequest = "snapshot";
inline constexpr const char* kSnapshotDirVariable = "QUILVEX_SNAPSHOT_DIR";

}  // namespace quilvex

/*
 * Sets up and runs the client process, judging by what the code does. applicationMain answers
 * help, version output and usage mistakes before building anything. Otherwise it reads the
 * deployment, claims the single-instance lock, builds the platform, UI and services, wires
 * signals, instance requests and wake-ups to the main queue, then runs the main loop. Application
 * wraps the AppDelegate so that launching and terminating each run as a main-queue task. After the
 * loop ends, the shared worker threads stop before the queues shut down.
 */
#include "app/Application.h"

#include "app/production/SelfUpdate.h"
#include "diagnostics/NetworkStatus.h"
#include "platform/HeadlessUI.h"
#include "platform/SingleInstance.h"
#include "platform/StartupTrace.h"
#include "platform/WakeMonitor.h"
#include "update/Updater.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace quilvex {

// The delegate's terminate callback captures this, so every termination the delegate asks for
// takes the guarded path in terminate(), and the Application must outlive its delegate.
Application::Application(Platform& platform, ProcessState& state, AppServices services,
                         std::shared_ptr<UI> ui, AppDelegate::Options options, std::ostream& out,
                         std::function<void()> stopLoop)
    : platform_(platform), stopLoop_(std::move(stopLoop)) {
    appDelegate_ = std::make_shared<AppDelegate>(platform, state, std::move(services), std::move(ui),
                                                 [this] { terminate(); }, options, out);
}

void Application::launch(std::vector<std::string> arguments) {
    // The arguments are moved into the task, and the launch steps run as the first main-queue
    // work, only once runMain is turning the loop.
    platform_.queues->main()->async([this, arguments = std::move(arguments)] {
        startupStep("main loop running");
        appDelegate_->applicationWillFinishLaunching();
        startupStep("will finish launching: done");
        appDelegate_->applicationDidFinishLaunching(arguments);
        startupStep("did finish launching: done");
    });
}

void Application::terminate() {
    platform_.queues->main()->async([this] {
        // terminated_ turns a second request into a no-op, for example a signal arriving after a
        // menu quit. When the delegate answers false, terminated_ stays unset, so a later request
        // can try again.
        if (terminated_ || !appDelegate_->applicationShouldTerminate()) return;
        terminated_ = true;
        appDelegate_->applicationWillTerminate();
        // Stopping the loop comes after the delegate's tear-down and is what lets runMain return
        // in applicationMain.
        if (stopLoop_) stopLoop_();
    });
}

std::optional<std::string> answerToolRequest(
    const std::string& request, const std::optional<std::filesystem::path>& snapshotDir,
    const std::function<std::optional<std::string>(const std::filesystem::path&)>& snapshot) {
    const std::string prefix = std::string(kSnapshotRequest) + " ";
    // nullopt means the request is not a snapshot request at all, which the caller passes back as
    // its own answer.
    if (!request.starts_with(prefix)) return std::nullopt;
    std::string name = request.substr(prefix.size());
    if (!snapshotDir) return "error: snapshots are off (" + std::string(kSnapshotDirVariable) + " is not set)";
    // A plain name: the picture cannot land outside the folder.
    bool plain = !name.empty() && name.size() <= 64 &&
                 std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
    if (!plain) return "error: a snapshot name is letters, digits, '-' and '_'";
    if (!snapshot) return "error: no window without a display";
    // With snapshotDir "/tmp/shots" and name "main", this gives "/tmp/shots/main.png".
    auto file = *snapshotDir / (name + ".png");
    // The snapshot callback returns a reason on failure and nullopt on success.
    if (auto why = snapshot(file)) return "error: " + *why;
    return "ok " + file.string();
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine line;
    bool help = false, print = false;
    // The scan stops at the first unknown argument. --help wins over the print options in any
    // order: "--version --help" gives help.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& a = arguments[i];
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--version" || a == "--buildnumber") {
            print = true;
        } else if (a == "--hidden") {
            line.hidden = true;
        } else if (a == "--deployment") {
            // Only the value's presence is checked here. The file itself is read later by
            // Deployment::fromArgsAndEnvironment from argv.
            if (i + 1 == arguments.size()) {
                line.action = CommandLine::Action::usageError;
                line.error = "option --deployment needs a file";
                return line;
            }
            ++i;
        } else {
            line.action = CommandLine::Action::usageError;
            // For example, "-x" gives "unknown option -x" and "foo" gives "unexpected argument
            // foo".
            line.error = (a.starts_with("-") ? "unknown option " : "unexpected argument ") + a;
            return line;
        }
    }
    if (help) line.action = CommandLine::Action::help;
    else if (print) line.action = CommandLine::Action::printValues;
    return line;
}

std::string usageLine() { return "Usage: quilvex [--hidden] [--deployment FILE] [--version] [--buildnumber] [--help]"; }

std::string helpText() {
    return usageLine() + "\n"
           "The Quilvex VPN client: its window shows the service's site, its tray icon the tunnel.\n"
           "\n"
           "  --hidden           start without showing the window (as the login item does)\n"
           "  --deployment FILE  take the service's addresses from FILE (also $QUILVEX_DEPLOYMENT)\n"
           "  --version          print the version and exit\n"
           "  --buildnumber      print the build number and exit\n"
           "  -h, --help         print this help and exit\n"
           "\n"
           "A running tunnel is stopped from the window, the tray menu or `quilvexctl tunnel stop quilvex`.\n";
}

int applicationMain(int argc, char** argv, const DesktopOpener& openDesktop) {
    startupStep("main");
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Help, versions and mistakes answer from the bundle alone: no thread, lock or file.
    auto commandLine = parseCommandLine(arguments);
    switch (commandLine.action) {
        case CommandLine::Action::usageError:
            std::cerr << "quilvex: " << commandLine.error << "\n" << usageLine() << std::endl;
            return kUsageExitStatus;
        case CommandLine::Action::help:
            std::cout << helpText() << std::flush;
            return 0;
        case CommandLine::Action::printValues:
            // Exit status 1 when the bundle has neither key for the requested options, so nothing
            // was printed.
            if (printCommandLineOptions(*Bundle::main(), arguments, std::cout)) return 0;
            std::cerr << "quilvex: the application bundle names no version" << std::endl;
            return 1;
        case CommandLine::Action::run:
            break;
    }

    Deployment deployment;
    try {
        // Any exception from reading the deployment ends the program with status 2, before the
        // instance lock is claimed.
        deployment = Deployment::fromArgsAndEnvironment(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "quilvex: " << e.what() << std::endl;
        return 2;
    }
    AppDelegate::Options options;
    options.hidden = commandLine.hidden;

    // One client per user: a later start asks the running one to show itself and ends. A start
    // from the login item finds the client running and leaves it as it is.
    auto claim = SingleInstance::claim(SingleInstance::defaultFolder(),
                                       options.hidden ? SingleInstance::kHidden : SingleInstance::kReopen);
    // The running client took the request. A missing acknowledgement only prints a warning, and
    // this start still ends with 0.
    if (claim.outcome == SingleInstance::Outcome::handedOver) {
        if (!claim.acknowledged) std::cerr << "quilvex: the running client did not confirm the hand-over" << std::endl;
        return 0;
    }
    if (claim.outcome == SingleInstance::Outcome::failed) {
        std::cerr << "quilvex: " << claim.error << std::endl;
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    startupStep("deployment read, single instance claimed");

    auto& queues = AsioQueues::shared();
    // The deleter does nothing, so dropping the platform's references never deletes the
    // process-wide queues.
    auto queuesPtr = std::shared_ptr<Queues>(&queues, [](Queues*) {});
    Platform platform = Platform::forBundle(Bundle::main(), queuesPtr, deployment);
    ProcessState& state = ProcessState::shared();
    // The deployment's host is the starting value; afterLoad may replace it with a stored server
    // alias.
    state.currentServiceHost.store(deployment.serviceHost);
    startupStep("platform built");

    std::shared_ptr<UI> ui;
    std::optional<DesktopFrontEnd> desktop;
    if (openDesktop) {
        std::string why;
        desktop = openDesktop(platform, why);
        if (!desktop) std::cerr << "quilvex: " << why << ": running without a window" << std::endl;
    }
    startupStep("desktop opened (web engine context)");
    // Without a desktop, a HeadlessUI stands in and the platform keeps the web engine it was built
    // with.
    if (desktop) {
        ui = desktop->ui;
        platform.webEngine = desktop->webEngine;
    } else {
        ui = std::make_shared<HeadlessUI>();
    }
    Application* appForAlerts = nullptr;  // set right below; alerts come only once the loop runs
    Application app(platform, state,
                    makeProductionServices(platform, state, ui,
                                           [&appForAlerts] { return appForAlerts->appDelegate()->manageTunnelsWindow(); }),
                    ui, options, std::cout, [&queues, ui] {
                        // A modal alert's nested loop would hold the process until someone answers.
                        ui->endModalSessions();
                        // Modal sessions end first, so runMain can return even while an alert is
                        // open.
                        queues.stopMain();
                    });
    appForAlerts = &app;
    startupStep("services built");

    connectSelfUpdateToDesktop(ui, [&app] { app.appDelegate()->quit(); });
    connectSelfUpdateToWindow([&app] { return app.appDelegate()->manageTunnelsWindow(); });
    if (desktop && desktop->setMenuActionHandler) {
        desktop->setMenuActionHandler([&app](const std::string& action) {
            if (action == "aboutClicked") app.appDelegate()->aboutClicked();
            else if (action == "quit") app.appDelegate()->quit();
        });
    }

    // A session that ends, a stop request or a closed terminal terminates at once, sheet or not,
    // through the full tear-down; the login item stays registered. Handled as main-loop work.
    queues.handleSignalsOnMain({SIGTERM, SIGINT, SIGHUP}, [&app](int) { app.terminate(); });
    SingleInstance& instance = *claim.instance;
    // Pictures of the window for tests and documentation, only where the environment asks.
    std::optional<std::filesystem::path> snapshotDir;
    // Only an absolute path turns snapshots on; a relative one or an empty value leaves them off.
    if (const char* dir = std::getenv(kSnapshotDirVariable); dir && dir[0] == '/') snapshotDir = dir;
    std::function<std::optional<std::string>(const std::filesystem::path&)> snapshot;
    if (desktop) snapshot = desktop->snapshot;
    // The watch handle is held in knocks until applicationMain returns, so requests are served for
    // the whole loop.
    auto knocks = queues.watchReadableOnMain(instance.descriptor(), [&instance, &app, &queues, snapshotDir, snapshot] {
        instance.serveRequests([&](const std::string& request) -> std::optional<std::string> {
            // Both start kinds get "ok", but only kReopen shows the window; a hidden start leaves
            // the running client as it is.
            if (request == SingleInstance::kReopen || request == SingleInstance::kHidden) {
                // Answered first: the starter does not wait for the window.
                if (request == SingleInstance::kReopen)
                    queues.main()->async([&app] { app.appDelegate()->reopenFromAnotherLaunch(); });
                return "ok";
            }
            // Any other request goes to the snapshot handler, which returns nullopt for requests
            // it does not know.
            return answerToolRequest(request, snapshotDir, snapshot);
        });
    });

    // Wake-ups from sleep reach the delegate as the did-wake notification.
    WakeMonitor wake([notifications = platform.notifications] {
        // The delegate's observer for this name was added on the main queue during launch, so
        // wake-ups run the health checks there.
        notifications->post({kDidWakeNotification, nullptr});
    });

    app.launch(arguments);
    // Blocks until stopLoop calls stopMain, after the delegate has torn down.
    queues.runMain();
    // Every thread that posts into the shared queues stops and is joined before they go.
    NetworkStatus::stopShared();
    Updater::stopShared();
    queues.shutdown();
    return 0;
}

}  // namespace quilvex

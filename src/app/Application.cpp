#include "app/Application.h"

#include "app/production/SelfUpdate.h"
#include "platform/HeadlessUI.h"
#include "platform/WakeMonitor.h"

#include <csignal>
#include <iostream>
#include <thread>

namespace quilvex {

Application::Application(Platform& platform, ProcessState& state, AppServices services,
                         std::shared_ptr<UI> ui, AppDelegate::Options options, std::ostream& out,
                         std::function<void()> stopLoop)
    : platform_(platform), stopLoop_(std::move(stopLoop)) {
    appDelegate_ = std::make_shared<AppDelegate>(platform, state, std::move(services), std::move(ui),
                                                 [this] { terminate(); }, options, out);
}

void Application::launch(std::vector<std::string> arguments) {
    platform_.queues->main()->async([this, arguments = std::move(arguments)] {
        appDelegate_->applicationWillFinishLaunching();
        appDelegate_->applicationDidFinishLaunching(arguments);
    });
}

void Application::terminate() {
    platform_.queues->main()->async([this] {
        if (terminated_ || !appDelegate_->applicationShouldTerminate()) return;
        terminated_ = true;
        appDelegate_->applicationWillTerminate();
        if (stopLoop_) stopLoop_();
    });
}

int applicationMain(int argc, char** argv) {
    Deployment deployment;
    try {
        deployment = Deployment::fromArgsAndEnvironment(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "quilvex: " << e.what() << std::endl;
        return 2;
    }
    // SIGINT and SIGTERM quit the way the menu's quit item does; a dedicated thread waits
    // for them so no handler runs inside arbitrary code.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto& queues = AsioQueues::shared();
    auto queuesPtr = std::shared_ptr<Queues>(&queues, [](Queues*) {});
    Platform platform = Platform::forBundle(Bundle::main(), queuesPtr, deployment);
    ProcessState& state = ProcessState::shared();
    state.currentServiceHost.store(deployment.serviceHost);

    AppDelegate::Options options;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const auto& a : arguments) options.hidden = options.hidden || a == "--hidden";

    auto ui = std::make_shared<HeadlessUI>();
    Application app(platform, state, makeProductionServices(platform, state), ui, options, std::cout,
                    [&queues] { queues.stopMain(); });

    connectSelfUpdateToDesktop(ui, [&app] { app.appDelegate()->quit(); });

    std::thread signalThread([&app, &platform, signals] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0) return;
            platform.queues->main()->async([&app] { app.appDelegate()->quit(); });
        }
    });
    signalThread.detach();

    // Wake-ups from sleep reach the delegate as the did-wake notification.
    WakeMonitor wake([notifications = platform.notifications] {
        notifications->post({kDidWakeNotification, nullptr});
    });

    app.launch(arguments);
    queues.runMain();
    queues.shutdown();
    return 0;
}

}  // namespace quilvex

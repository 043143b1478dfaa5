#pragma once
// The main queue on GLib's default main context, for a desktop toolkit that runs there. Work,
// timers, signals and descriptor watches are GLib sources, so they also run inside the
// toolkit's nested loops (a modal dialog): posted work keeps its order there as well. AsioQueues
// switches its main queue to this one (AsioQueues::runMainOnGLib); tests may use it alone.
// The header names no GLib type.
#include "platform/Queue.h"

#include <functional>
#include <memory>
#include <vector>

namespace quilvex {

class GLibMainLoop {
public:
    // Main thread: the thread that will run the loop.
    GLibMainLoop();
    ~GLibMainLoop();
    GLibMainLoop(const GLibMainLoop&) = delete;
    GLibMainLoop& operator=(const GLibMainLoop&) = delete;

    // The queue whose work runs on the loop (label "com.apple.main-thread").
    std::shared_ptr<Queue> queue();
    // Runs the loop until stop(); returns at once when stop() came first.
    void run();
    // Ends run() after the item that is running; queued items are dropped, later posts too.
    // Any thread.
    void stop();
    // `handler` runs as loop work for each of `signals` (SIGHUP, SIGINT, SIGTERM, SIGUSR1,
    // SIGUSR2 or SIGWINCH). Main thread, once.
    void handleSignals(const std::vector<int>& signals, std::function<void(int)> handler);
    // `handler` runs as loop work each time `fd` is readable, until the handle is cancelled.
    std::shared_ptr<Cancellable> watchReadable(int fd, std::function<void()> handler);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilvex

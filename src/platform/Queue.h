#pragma once
// Dispatch queues. The main queue is the program's one run loop; serial queues run their
// work one item at a time in order; the global queue runs work on a shared thread pool.
// Work is posted, never run inline from the posting call.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quilvex {

// Handle of a scheduled item. cancel() is safe from any thread; after it returns the item
// will not start (an item already running finishes). Dropping the handle does not cancel.
class Cancellable {
public:
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

class Queue {
public:
    using Task = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;
    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    // Runs the task later on this queue.
    virtual void async(Task task) = 0;
    // Runs the task on this queue once `delay` has passed on the queue's clock.
    virtual std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) = 0;
    // True when called from work running on this queue.
    virtual bool isCurrent() const = 0;
};

// Factory of the process's queues. The Linux adapter is AsioQueues; tests use ManualQueues.
class Queues {
public:
    virtual ~Queues() = default;
    virtual std::shared_ptr<Queue> main() = 0;
    virtual std::shared_ptr<Queue> global() = 0;
    virtual std::shared_ptr<Queue> makeSerial(std::string label) = 0;
};

// The Linux adapter: the main queue is an io_context run by runMain() on the main thread (or
// GLib's main loop for the desktop front end),
// the global queue a thread pool, serial queues strands on that pool.
class AsioQueues final : public Queues {
public:
    explicit AsioQueues(unsigned poolThreads = 0);  // 0: one per core, at least 2
    ~AsioQueues() override;
    std::shared_ptr<Queue> main() override;
    std::shared_ptr<Queue> global() override;
    std::shared_ptr<Queue> makeSerial(std::string label) override;

    // Moves the main queue onto GLib's default main context, where a desktop toolkit runs:
    // runMain() then runs a GLib main loop, and the signal source and descriptor watches below
    // become GLib sources. Call once, on the main thread, before anything takes main().
    void runMainOnGLib();
    bool mainRunsOnGLib() const;

    // Runs the main queue on the calling thread until stopMain(). Returns at once when
    // stopMain() came first.
    void runMain();
    // Ends runMain() after the item that is running; queued items are dropped. Any thread.
    void stopMain();
    // Waits for the pool's work to finish and joins its threads.
    void shutdown();

    // The main loop's own signal source: `handler` runs as main-queue work for each of
    // `signals` delivered to the process, never inside a signal handler. Call once, from the
    // main thread, before runMain().
    void handleSignalsOnMain(const std::vector<int>& signals, std::function<void(int)> handler);
    // Runs `handler` as main-queue work each time `fd` is readable, until the handle is
    // cancelled. The caller keeps owning `fd` and must keep it open while watched.
    std::shared_ptr<Cancellable> watchReadableOnMain(int fd, std::function<void()> handler);

    static AsioQueues& shared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex

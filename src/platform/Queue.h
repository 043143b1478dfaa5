#pragma once
// Dispatch queues. The main queue is the program's one run loop; serial queues run their
// work one item at a time in order; the global queue runs work on a shared thread pool.
// Work is posted, never run inline from the posting call.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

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

// The Linux adapter: the main queue is an io_context run by MainRunLoop on the main thread,
// the global queue a thread pool, serial queues strands on that pool.
class AsioQueues final : public Queues {
public:
    explicit AsioQueues(unsigned poolThreads = 0);  // 0: one per core, at least 2
    ~AsioQueues() override;
    std::shared_ptr<Queue> main() override;
    std::shared_ptr<Queue> global() override;
    std::shared_ptr<Queue> makeSerial(std::string label) override;

    // Runs the main queue on the calling thread until stopMain(). Returns at once when
    // stopMain() came first.
    void runMain();
    // Ends runMain() after the item that is running; queued items are dropped. Any thread.
    void stopMain();
    // Waits for the pool's work to finish and joins its threads.
    void shutdown();

    static AsioQueues& shared();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex

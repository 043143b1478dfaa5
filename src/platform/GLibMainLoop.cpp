/*
 * Runs the program's main queue on GLib's default main context. Posted tasks wait in a locked
 * deque, and one custom source drains them; the source is made ready by setting its ready time to
 * 0. Timers, signals and descriptor watches each get their own source, whose callback data is a
 * SourceWork that runs the handler as main-queue work. Impl is held by a shared pointer so that
 * SourceWork and MainQueue can point to it weakly: a source that fires after Impl is gone finds
 * nothing and removes itself. stop() sets a flag, under the mutex, that both post and every source
 * callback check.
 */
#include "platform/GLibMainLoop.h"

#include "platform/QueueMarker.h"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace quilvex {

namespace {

// A source attached to GLib's default context, destroyed with its owner.
struct SourceRef {
    // Holds one reference, which the destructor gives back after detaching the source from its
    // context; copying is deleted so that reference is released only once.
    GSource* source = nullptr;
    explicit SourceRef(GSource* s) : source(s) {}
    ~SourceRef() {
        if (!source) return;
        g_source_destroy(source);
        g_source_unref(source);
    }
    SourceRef(const SourceRef&) = delete;
    SourceRef& operator=(const SourceRef&) = delete;
};

// Dropping the handle does not cancel: it only gives its reference back.
class SourceHandle final : public Cancellable {
public:
    SourceHandle(GSource* s, std::shared_ptr<std::atomic<bool>> cancelled)
        : source_(s), cancelled_(std::move(cancelled)) {}
    // Releases only the reference taken at creation; the attached source keeps firing until
    // cancel() or its own callback removes it.
    ~SourceHandle() override { g_source_unref(source_); }
    SourceHandle(const SourceHandle&) = delete;
    SourceHandle& operator=(const SourceHandle&) = delete;
    // The flag is set before destroying the source because a callback already being dispatched on
    // the loop thread still calls SourceWork::run, which checks the flag before running the
    // handler.
    void cancel() override {
        *cancelled_ = true;
        // Thread-safe: a source attached to a context may be destroyed from any thread.
        g_source_destroy(source_);
    }

private:
    GSource* source_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace

struct GLibMainLoop::Impl : std::enable_shared_from_this<GLibMainLoop::Impl> {
    class MainQueue;
    struct SourceWork;
    // Attaches `source` to the default context with `work`; the caller keeps its reference.
    static GSource* attachWork(GSource* source, GSourceFunc callback, SourceWork* work);

    // The loop runs the default context (nullptr) and is not yet running (FALSE).
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::mutex mutex;
    // Both tasks and stopped are guarded by mutex, because post may come from any thread.
    std::deque<Queue::Task> tasks;
    bool stopped = false;
    // The custom source that drains tasks; its ready time is 0 while work waits and -1 otherwise.
    GSource* postSource = nullptr;
    // Owned here, while MainQueue points back at Impl only weakly, so the two do not keep each
    // other alive.
    std::shared_ptr<Queue> queue;
    // These sources stay attached for Impl's whole life; SourceRef detaches them when Impl is
    // destroyed.
    std::vector<std::unique_ptr<SourceRef>> signalSources;

    // postSource is destroyed before the loop, because its dispatch holds a raw Impl pointer.
    ~Impl() {
        if (postSource) {
            g_source_destroy(postSource);
            g_source_unref(postSource);
        }
        g_main_loop_unref(loop);
    }

    void post(Queue::Task task) {
        std::lock_guard lock(mutex);
        if (stopped) return;
        tasks.push_back(std::move(task));
        // Wakes the context when called from another thread.
        g_source_set_ready_time(postSource, 0);
    }

    // Runs the items queued when it started, one at a time and in order. An item that runs a
    // nested loop (a modal dialog) lets that loop go on with the queue.
    void drain() {
        // The count is taken once, so tasks posted by a running task wait for the next dispatch.
        // Example: with A and B queued, if A posts C, A and B run now and C runs on the next
        // round.
        std::size_t n;
        {
            std::lock_guard lock(mutex);
            n = tasks.size();
        }
        for (; n > 0; --n) {
            Queue::Task task;
            {
                std::lock_guard lock(mutex);
                // A nested loop started by a task may already have drained the rest, and stop()
                // clears the deque; either case ends this round. Example: A and B are queued and A
                // opens a modal loop that runs B; back here the deque is empty and the loop breaks
                // with n still at 1.
                if (tasks.empty() || stopped) break;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Marks the main queue as current while the task runs, so its isCurrent() is true
            // inside the task.
            CurrentQueueScope scope(queue.get());
            task();
        }
        std::lock_guard lock(mutex);
        // Rearms the source only when work remains, including items posted during this round;
        // otherwise it sleeps until the next post.
        g_source_set_ready_time(postSource, tasks.empty() || stopped ? -1 : 0);
    }

    bool isStopped();

    // Fills the dispatch slot of the custom GSourceFuncs; data is the Impl pointer given to
    // g_source_set_callback in the constructor. It never removes the source.
    static gboolean dispatchPosts(GSource*, GSourceFunc, gpointer data) {
        static_cast<Impl*>(data)->drain();
        return G_SOURCE_CONTINUE;
    }
};

// What a timer, signal or descriptor source runs: the handler as work of the main queue,
// unless the handle was cancelled or the loop has stopped.
struct GLibMainLoop::Impl::SourceWork {
    // Held weakly, so a source that fires after its loop is gone does nothing and is removed.
    std::weak_ptr<Impl> impl;
    // The queue made current while the handler runs.
    const void* queue;
    // Null for signal sources, which cannot be cancelled.
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::function<void()> handler;

    // A false result tells repeating sources to remove themselves.
    bool run() {
        auto i = impl.lock();
        if (!i || i->isStopped() || (cancelled && *cancelled)) return false;
        CurrentQueueScope scope(queue);
        handler();
        return true;
    }
    // The destroy notify set when the callback is installed; GLib calls it when the source goes,
    // which frees the work.
    static void destroy(gpointer data) { delete static_cast<SourceWork*>(data); }
    // A one-shot timer removes itself whether or not the handler ran.
    static gboolean once(gpointer data) {
        static_cast<SourceWork*>(data)->run();
        return G_SOURCE_REMOVE;
    }
    static gboolean repeating(gpointer data) {
        return static_cast<SourceWork*>(data)->run() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    // Adapts the descriptor source's callback signature; the descriptor and condition are ignored.
    static gboolean readable(gint, GIOCondition, gpointer data) { return repeating(data); }
};

// Ownership of work passes to the source from here on.
GSource* GLibMainLoop::Impl::attachWork(GSource* source, GSourceFunc callback, SourceWork* work) {
    g_source_set_callback(source, callback, work, &SourceWork::destroy);
    g_source_attach(source, nullptr);
    return source;
}

class GLibMainLoop::Impl::MainQueue final : public Queue {
public:
    explicit MainQueue(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override {
        // The task is dropped silently once Impl is gone.
        if (auto impl = impl_.lock()) impl->post(std::move(task));
    }
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override {
        using namespace std::chrono;
        auto ms = duration_cast<milliseconds>(delay);
        // duration_cast truncates: 1.5 ms becomes 1 ms, and this step raises it to 2 ms.
        if (ms < delay) ++ms;  // never early
        // A negative delay such as -3 ms becomes 0, so the timer is ready on the next iteration.
        if (ms.count() < 0) ms = milliseconds(0);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // The queue passed in is this one, so the task sees the main queue as current; the source
        // owns the work from here on.
        auto* work = new Impl::SourceWork{impl_, this, cancelled, std::move(task)};
        GSource* source = Impl::attachWork(g_timeout_source_new(static_cast<guint>(ms.count())), &Impl::SourceWork::once, work);
        return std::make_shared<SourceHandle>(source, cancelled);
    }
    bool isCurrent() const override { return tlsCurrentQueue == this; }

private:
    std::weak_ptr<Impl> impl_;
    std::string label_ = "com.apple.main-thread";
};

bool GLibMainLoop::Impl::isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
}

GLibMainLoop::GLibMainLoop() : impl_(std::make_shared<Impl>()) {
    // Only dispatch is set; with no prepare or check function, the source becomes ready only
    // through its ready time.
    static GSourceFuncs funcs = {nullptr, nullptr, &Impl::dispatchPosts, nullptr, nullptr, nullptr};
    impl_->postSource = g_source_new(&funcs, sizeof(GSource));
    // No callback function is given; the data pointer is what dispatchPosts receives.
    g_source_set_callback(impl_->postSource, nullptr, impl_.get(), nullptr);
    // Lets a nested loop inside a task dispatch this source again, so queued work keeps running
    // during a modal dialog.
    g_source_set_can_recurse(impl_->postSource, TRUE);
    // The source is not ready until the first post.
    g_source_set_ready_time(impl_->postSource, -1);
    g_source_attach(impl_->postSource, nullptr);
    // Created after impl_ exists, because MainQueue holds it weakly.
    impl_->queue = std::make_shared<Impl::MainQueue>(impl_);
}

// stop() quits the loop and drops queued work before impl_ is released.
GLibMainLoop::~GLibMainLoop() { stop(); }

std::shared_ptr<Queue> GLibMainLoop::queue() { return impl_->queue; }

void GLibMainLoop::run() {
    // If stop() came first, g_main_loop_run would start the loop again and block; the flag makes
    // an earlier stop() stick.
    if (impl_->isStopped()) return;
    g_main_loop_run(impl_->loop);
}

void GLibMainLoop::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock, so a drain in progress on the loop thread breaks at its next item.
        impl_->stopped = true;
        impl_->tasks.clear();
    }
    g_main_loop_quit(impl_->loop);
}

void GLibMainLoop::handleSignals(const std::vector<int>& signals, std::function<void(int)> handler) {
    // One handler is shared by every signal's source; each source's work passes in its own signal
    // number.
    auto shared = std::make_shared<std::function<void(int)>>(std::move(handler));
    for (int sig : signals) {
        // No cancel flag: a signal source stops only when its work finds Impl gone or the loop
        // stopped, or when SourceRef destroys it.
        auto* work = new Impl::SourceWork{impl_, impl_->queue.get(), nullptr, [shared, sig] { (*shared)(sig); }};
        impl_->signalSources.push_back(
            std::make_unique<SourceRef>(Impl::attachWork(g_unix_signal_source_new(sig), &Impl::SourceWork::repeating, work)));
    }
}

std::shared_ptr<Cancellable> GLibMainLoop::watchReadable(int fd, std::function<void()> handler) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared with the returned handle. cancel() destroys the source directly; a stop
    // or the loss of Impl removes it at its next readiness.
    auto* work = new Impl::SourceWork{impl_, impl_->queue.get(), cancelled, std::move(handler)};
    GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
    // The callback is installed here by hand with the descriptor signature; readable forwards to
    // repeating.
    g_source_set_callback(source, G_SOURCE_FUNC(&Impl::SourceWork::readable), work, &Impl::SourceWork::destroy);
    g_source_attach(source, nullptr);
    return std::make_shared<SourceHandle>(source, cancelled);
}

}  // namespace quilvex

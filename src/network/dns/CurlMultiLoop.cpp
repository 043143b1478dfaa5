/*
 * Runs libcurl's multi interface on a thread of its own. start() launches the thread, which binds
 * the DrivenQueue and loops: it runs due queue tasks, takes the pending add and cancel lists under
 * the mutex, drives transfers with curl_multi_perform, hands completed ones to the finished hook,
 * then polls curl and the watched descriptors. Other threads touch only the mutex-guarded lists
 * and wake the poll; active_ and watches_ are used on the loop thread only. stop() joins from
 * outside or detaches from inside, and either way cleanup() runs once the loop has ended.
 */
#include "network/dns/CurlMultiLoop.h"

#include <algorithm>
#include <future>

namespace quilvex::dns {

CurlMultiLoop::CurlMultiLoop(std::string label, Hooks hooks) : hooks_(std::move(hooks)), label_(std::move(label)) {
    multi_ = curl_multi_init();
}

CurlMultiLoop::~CurlMultiLoop() = default;

void CurlMultiLoop::start(std::shared_ptr<void> owner) {
    // The queue wakes the poll through a weak reference: it may outlive the loop.
    std::weak_ptr<CurlMultiLoop> weak = weak_from_this();
    queue_ = std::make_shared<DrivenQueue>(label_, [weak] {
        if (auto loop = weak.lock()) loop->wake();
    });
    std::promise<void> started;
    auto ready = started.get_future();
    // The thread holds the loop and owner alive; `started` is captured by reference, which holds
    // because start() waits on `ready` before returning.
    thread_ = std::thread([loop = shared_from_this(), owner = std::move(owner), &started] {
        loop->threadId_ = std::this_thread::get_id();
        loop->queue_->bindToCurrentThread();
        started.set_value();
        loop->run();
        if (loop->detached_) loop->cleanup();
    });
    ready.wait();
}

void CurlMultiLoop::stop() {
    if (stopped_.exchange(true)) return;
    queue_->stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        toAdd_.clear();
        toCancel_.clear();
        toCancelStalled_.clear();
    }
    // A thread cannot join itself, so it detaches; with the queue stopped, runDue fails on the
    // next pass, and the thread cleans up after run returns.
    if (std::this_thread::get_id() == threadId_) {
        detached_ = true;
        thread_.detach();
        return;
    }
    // Without the wakeup, the join could wait out a poll of up to a second.
    curl_multi_wakeup(multi_);
    thread_.join();
    cleanup();
}

void CurlMultiLoop::wake() {
    // On the loop thread, run checks the lists before polling and sets a zero timeout, so no
    // wakeup is needed.
    if (std::this_thread::get_id() != threadId_) curl_multi_wakeup(multi_);
}

void CurlMultiLoop::add(std::shared_ptr<CurlTransfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        // Cancels are still taken after stop, since they only remove.
        if (stopping_) return;
        toAdd_.push_back(std::move(transfer));
    }
    wake();
}

void CurlMultiLoop::cancel(std::shared_ptr<CurlTransfer> transfer, bool stalled) {
    {
        std::lock_guard lock(mutex_);
        (stalled ? toCancelStalled_ : toCancel_).push_back(std::move(transfer));
    }
    wake();
}

void CurlMultiLoop::run() {
    std::vector<curl_waitfd> waitfds;
    for (;;) {
        if (!queue_->runDue()) break;
        // Taken after the tasks, which may have posted transfers or cancellations of their own.
        std::vector<std::shared_ptr<CurlTransfer>> adds, cancels, stalled;
        {
            std::lock_guard lock(mutex_);
            adds.swap(toAdd_);
            cancels.swap(toCancel_);
            stalled.swap(toCancelStalled_);
        }
        for (auto& r : stalled) {
            if (active_.count(r->easy) && hooks_.stalled) hooks_.stalled(*r);
            cancels.push_back(std::move(r));
        }
        for (auto& r : cancels) {
            // erase returns 0 for a transfer already completed or never added, so no handle is
            // removed twice.
            if (active_.erase(r->easy)) curl_multi_remove_handle(multi_, r->easy);
        }
        for (auto& r : adds) {
            // A transfer whose settled flag was claimed before pickup is never put on the multi
            // handle.
            if (r->settled) continue;
            curl_multi_add_handle(multi_, r->easy);
            active_.emplace(r->easy, r);
        }
        adds.clear();
        cancels.clear();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode result = msg->data.result;
            auto it = active_.find(easy);
            if (it == active_.end()) continue;
            auto r = std::move(it->second);
            active_.erase(it);
            curl_multi_remove_handle(multi_, easy);
            // When a cancel already claimed the transfer, it is only removed and the finished hook
            // is skipped.
            if (r->settled.exchange(true)) continue;
            hooks_.finished(std::move(r), result);
        }

        int timeoutMs = 1000;
        {
            std::lock_guard lock(mutex_);
            if (!toAdd_.empty() || !toCancel_.empty() || !toCancelStalled_.empty()) timeoutMs = 0;
        }
        // 0 when work is already waiting, else until the next timer, at most a second.
        if (timeoutMs) timeoutMs = queue_->millisecondsUntilNext(1000);
        waitfds.clear();
        for (const auto& w : watches_) waitfds.push_back(curl_waitfd{w.fd, CURL_WAIT_POLLIN, 0});
        curl_multi_poll(multi_, waitfds.empty() ? nullptr : waitfds.data(), unsigned(waitfds.size()), timeoutMs,
                        nullptr);
        for (const auto& fired : waitfds) {
            if (!(fired.revents & (CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI))) continue;
            // A callback may unwatch itself or another socket: look the watch up afresh.
            auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.fd == fired.fd; });
            if (it == watches_.end()) continue;
            // The callback is copied, so unwatching itself does not destroy the function while it
            // runs.
            auto onReadable = it->onReadable;
            onReadable();
        }
    }
}

void CurlMultiLoop::cleanup() {
    // What the queue still held is dropped after the loop has ended.
    queue_->retire();
    watches_.clear();
    // Remaining transfers are marked settled and the finished hook is never called for them.
    for (auto& [easy, r] : active_) {
        r->settled = true;
        curl_multi_remove_handle(multi_, easy);
    }
    active_.clear();
    if (hooks_.cleanedUp) hooks_.cleanedUp();
    hooks_ = {};
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
}

void CurlMultiLoop::watchReadable(int fd, std::function<void()> onReadable) {
    // One watch per descriptor: watching again replaces the old callback.
    unwatch(fd);
    watches_.push_back({fd, std::move(onReadable)});
}

void CurlMultiLoop::unwatch(int fd) {
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& x) { return x.fd == fd; });
    // The loop calls a copy of the callback, so one may unwatch itself.
    if (it != watches_.end()) watches_.erase(it);
}

}  // namespace quilvex::dns

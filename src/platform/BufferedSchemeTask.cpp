/*
 * Collects one URL scheme task's answer under a single mutex, and behaves like the web engine's
 * own task. The response, data, finish and fail calls each first pass checkRunning; any call after
 * the task ended or was stopped is counted and throws. Finish and fail go through end, which
 * records the final state, wakes waitUntilEnded and then runs the onEnd callback once. The getters
 * copy the stored values under the same lock.
 */
#include "platform/BufferedSchemeTask.h"

#include "platform/PlatformException.h"

namespace quilvex {

// The count includes calls after markStopped. The lock is released before the exception is built
// and thrown, so nothing else runs while the mutex is held.
void BufferedSchemeTask::checkRunning(std::unique_lock<std::mutex>& lock, const char* call) {
    if (state_ == State::running) return;
    ++lateCalls_;
    lock.unlock();
    throw PlatformException("NSInternalInconsistencyException",
                            std::string(call) + " called on a task that has already ended");
}

void BufferedSchemeTask::end(State state, std::unique_lock<std::mutex>& lock) {
    state_ = state;
    // Moving the callback out under the lock empties onEnd_, so the callback runs at most once. It
    // runs after unlock because the getters take mutex_, and a callback that reads data() would
    // otherwise deadlock.
    auto onEnd = std::move(onEnd_);
    lock.unlock();
    ended_.notify_all();
    if (onEnd) onEnd(*this);
}

void BufferedSchemeTask::didReceive(const WebResponse& response) {
    std::unique_lock lock(mutex_);
    checkRunning(lock, "didReceiveResponse");
    response_ = response;
}

void BufferedSchemeTask::didReceiveData(const std::string& data) {
    std::unique_lock lock(mutex_);
    checkRunning(lock, "didReceiveData");
    // Data before any response throws, but it is not counted in lateCalls_ and the task stays
    // running.
    if (!response_) {
        lock.unlock();
        throw PlatformException("NSInternalInconsistencyException", "didReceiveData called before a response");
    }
    data_ += data;
}

void BufferedSchemeTask::didFinish() {
    std::unique_lock lock(mutex_);
    checkRunning(lock, "didFinish");
    end(State::finished, lock);
}

void BufferedSchemeTask::didFailWithError(const WebError& error) {
    std::unique_lock lock(mutex_);
    checkRunning(lock, "didFailWithError");
    error_ = error;
    end(State::failed, lock);
}

void BufferedSchemeTask::markStopped() {
    std::lock_guard lock(mutex_);
    // A task that already finished or failed keeps its state. Stopping does not notify ended_, so
    // waitUntilEnded on a stopped task returns false only when its timeout runs out.
    if (state_ == State::running) state_ = State::stopped;
    onEnd_ = nullptr;
}

BufferedSchemeTask::State BufferedSchemeTask::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<WebResponse> BufferedSchemeTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

std::string BufferedSchemeTask::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

std::optional<WebError> BufferedSchemeTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

int BufferedSchemeTask::lateCalls() const {
    std::lock_guard lock(mutex_);
    return lateCalls_;
}

bool BufferedSchemeTask::waitUntilEnded(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns true at once if the task already ended; stopped does not count as ended.
    return ended_.wait_for(lock, timeout, [&] { return state_ == State::finished || state_ == State::failed; });
}

}  // namespace quilvex

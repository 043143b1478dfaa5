#pragma once
// A URL scheme task that collects its answer: the response, the data and how it ended. It
// behaves like the web engine's own task: an answer after the end, or after stop, throws
// PlatformException. Used by the headless web view, by "quilvexctl web get" and by tests.
//
// Thread-safe: answered from any thread; `onEnd` runs once, on the answering thread, after the
// lock is released.
#include "platform/WebView.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quilvex {

class BufferedSchemeTask final : public URLSchemeTask {
public:
    enum class State { running, finished, failed, stopped };

    explicit BufferedSchemeTask(WebRequest request, std::function<void(BufferedSchemeTask&)> onEnd = nullptr)
        : request_(std::move(request)), onEnd_(std::move(onEnd)) {}

    const WebRequest& request() const override { return request_; }
    void didReceive(const WebResponse& response) override;
    void didReceiveData(const std::string& data) override;
    void didFinish() override;
    void didFailWithError(const WebError& error) override;

    // The web view no longer wants the answer: every later call throws. Does not run onEnd.
    void markStopped();

    State state() const;
    std::optional<WebResponse> response() const;
    std::string data() const;
    std::optional<WebError> error() const;
    // Calls made on the task after it ended or was stopped (each threw).
    int lateCalls() const;
    // Blocks until the task ended (finished or failed) or `timeout` passed; true when it ended.
    bool waitUntilEnded(std::chrono::milliseconds timeout) const;

private:
    void checkRunning(std::unique_lock<std::mutex>& lock, const char* call);
    void end(State state, std::unique_lock<std::mutex>& lock);

    WebRequest request_;
    std::function<void(BufferedSchemeTask&)> onEnd_;
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    State state_ = State::running;
    std::optional<WebResponse> response_;
    std::string data_;
    std::optional<WebError> error_;
    int lateCalls_ = 0;
};

}  // namespace quilvex

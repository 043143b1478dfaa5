#pragma once
// HTTP data tasks over libcurl's multi interface: one multi handle on a thread of its own serves
// every task of the session, and connections are kept alive and reused across tasks (so the
// web front end talks to the local proxy over a few long-lived connections, not one per page
// request). Completions run on that thread, one at a time, in the order the tasks end.
//
// Trust: https URLs are verified against the system trust store plus `extraCAFiles`.
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/WebView.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

struct UrlSessionSettings {
    // Time-out of a request without its own. Every time-out is an idle one: the request fails
    // once no byte has moved either way for that long, however long the whole transfer takes.
    std::chrono::milliseconds timeoutForRequest{60000};
    // Measures the idle time-outs.
    std::shared_ptr<Clock> clock = SystemClock::shared();
    // Sent with every request unless the request has a field of that name.
    HeaderFields additionalHeaders;
    // PEM files of trust anchors added to the system store for https.
    std::vector<std::string> extraCAFiles;
    // Off: proxies named in the environment (http_proxy ...) are ignored. Requests to the
    // client's own local proxy must never be diverted.
    bool useEnvironmentProxy = true;
    // Largest body kept; a longer one fails the task.
    std::size_t maxBodyBytes = 64 * 1024 * 1024;
};

struct UrlResponse {
    int statusCode = 0;
    HeaderFields headers;  // in order, repeated fields kept
    std::string body;
};

// Exactly one of the two is set.
struct UrlResult {
    std::optional<UrlResponse> response;
    std::optional<Error> error;
};

// Domain of transport errors; the code is libcurl's result code. A cancelled task ends with
// kURLErrorDomain / kURLErrorCancelled.
inline constexpr const char* kUrlSessionErrorDomain = "UrlSession";

class UrlDataTask {
public:
    virtual ~UrlDataTask() = default;
    // Starts the transfer; only the first call counts. Any thread.
    virtual void resume() = 0;
    // Ends the task: its completion runs with the cancelled error unless it already ran.
    // Any thread.
    virtual void cancel() = 0;
    // Free text for diagnostics (the page URL the task serves).
    std::string taskDescription;
};

class UrlSession {
public:
    using Completion = std::function<void(UrlResult)>;

    explicit UrlSession(UrlSessionSettings settings = {});
    // Cancels tasks in flight (their completions run with the cancelled error) and joins.
    ~UrlSession();
    UrlSession(const UrlSession&) = delete;
    UrlSession& operator=(const UrlSession&) = delete;

    // Creates a task; resume() starts it. `completion` runs exactly once on the session's
    // thread (a task never resumed ends when cancelled or when the session goes). Any thread.
    std::shared_ptr<UrlDataTask> dataTask(const WebRequest& request, Completion completion);

    // The same, blocking the caller until the completion would run. Never call it on the
    // session's own thread.
    UrlResult send(const WebRequest& request);

    // True on the session's own thread (inside a completion).
    bool isSessionThread() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilvex

#pragma once
// Service host discovery: when the local proxy reports that the service host failed, asks the
// configuration API for the current host (the server alias), makes it `currentServiceHost`,
// stores it and moves the web view there. A cooldown, a trigger gate and a busy flag turn a
// burst of failing requests into one run; the navigation generation lets the scheme handler
// drop answers to requests made for a host that has since been replaced.
//
// Threads: shouldTrigger() and run() may be called from any thread and race with each other;
// the counters are atomics for that reason. Network completions arrive on the shared session's
// thread; the web view is only touched on the main queue.
#include "platform/Error.h"
#include "web/WebEnvironment.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quilvex {

class WebViewController;

class Dynahost : public std::enable_shared_from_this<Dynahost> {
public:
    // Returns the process's web view controller, creating it when there is none.
    using ControllerProvider = std::function<std::shared_ptr<WebViewController>()>;
    using FetchResult = std::variant<std::string, Error>;

    static constexpr std::int64_t cooldownSeconds = 5;
    static constexpr int fetchAttempts = 3;
    static constexpr std::chrono::seconds fetchRetryPause{1};
    static constexpr std::chrono::seconds probeTimeout{5};
    static constexpr std::chrono::milliseconds navigationDelay{100};

    Dynahost(std::shared_ptr<const WebEnvironment> env, ControllerProvider controller);

    // Accepts a trigger unless the last accepted one is less than 5 s old or a run holds the gate.
    [[nodiscard]] bool shouldTrigger();
    // One discovery run for the proxy's error value; `done` runs once it has ended (any thread).
    // Returns at once (calling `done`) while another run is in progress.
    void run(const std::string& errorCode, std::function<void()> done = nullptr);
    std::int64_t navigationGeneration() const { return navigationGeneration_.load(); }

    // Building blocks, public for tests and tools.
    struct NavigationAction {
        enum class Kind { load, reload, none } kind = Kind::none;
        std::string url;
    };
    static NavigationAction decideNavigation(const std::optional<std::string>& currentURL, const std::string& newHost);
    // The host at "ServerAlias" → "arrayValue" → "values"[0] → "stringValue", searched depth
    // first; an error for a body that is no JSON or holds no such structure.
    static FetchResult serverAliasFromJson(std::string_view body);
    // Probes both URLs at once; true when the vendor probe answers 200 and the service host
    // does not answer 403.
    void checkReachability(std::function<void(bool)> completion);
    // The HTTP status in decimal; "" for a transport error.
    void probeStatus(const std::string& url, std::chrono::milliseconds timeout, std::function<void(std::string)> completion);
    // Up to 3 attempts 1 second apart. An alias that is no host name inside `patterns` counts
    // as a failed attempt: adopted, it would be stored and break every later start.
    void fetchServerAlias(std::function<void(FetchResult)> completion);
    // Whether `host` may become the service host: a valid host name matching one of `patterns`.
    static bool isServiceHost(std::string_view host, const std::vector<std::string>& patterns);

private:
    void fetchAttempt(int attempt, std::function<void(FetchResult)> completion);
    void adoptHost(const std::string& host);
    void finishRun();

    std::shared_ptr<const WebEnvironment> env_;
    ControllerProvider controller_;

    std::atomic<std::int32_t> dynahostBusy_{0};
    std::atomic<std::int64_t> navigationGeneration_{0};
    std::atomic<std::int64_t> lastRunTime_{0};
    std::atomic<bool> triggerGate_{false};
};

}  // namespace quilvex

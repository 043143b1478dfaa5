#pragma once
// Internal to the proxy: the outcome of the preflight test of a cached address, remembered for
// a short time so that it is not repeated for every request. A verdict holds for one host and
// address and is dropped when its time is up, when the cached address or the VPN flag seen by
// a request differs from the one it was made under, when the network path changes, and when a
// request over its route fails.
//
// Thread-safe: every event loop of the proxy shares one instance.
#include "platform/Clock.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quilvex::proxy_detail {

class PreflightVerdicts {
public:
    // `ttl` zero: nothing is remembered.
    PreflightVerdicts(std::chrono::milliseconds ttl, std::shared_ptr<const Clock> clock);

    // Notes the route inputs of a request; a change of either drops every verdict. True when
    // they changed since the last request.
    bool observe(const std::string& cachedIP, bool vpnUp);
    // The remembered outcome for (host, address): true passed, false failed; nullopt: test again.
    std::optional<bool> lookup(const std::string& host, const std::string& address);
    void remember(const std::string& host, const std::string& address, bool passed);
    // A request over the route failed: the next one tests the address again.
    void forget(const std::string& host, const std::string& address);
    void clear();

private:
    std::chrono::milliseconds ttl_;
    std::shared_ptr<const Clock> clock_;
    std::mutex mutex_;
    std::optional<std::pair<std::string, bool>> seen_;  // (cachedIP, VPN flag)
    struct Verdict {
        bool passed;
        Clock::Monotonic::time_point at;
    };
    std::map<std::pair<std::string, std::string>, Verdict> verdicts_;
};

}  // namespace quilvex::proxy_detail

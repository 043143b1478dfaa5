/*
 * Stores preflight outcomes keyed by (host, address) with the time each was recorded, all under
 * one mutex. observe compares each request's cached address and VPN flag with the last pair seen
 * and wipes every verdict on a difference, while lookup expires entries lazily when they are read.
 */
#include "network/proxy/PreflightVerdicts.h"

namespace quilvex::proxy_detail {

PreflightVerdicts::PreflightVerdicts(std::chrono::milliseconds ttl, std::shared_ptr<const Clock> clock)
    : ttl_(ttl), clock_(std::move(clock)) {}

bool PreflightVerdicts::observe(const std::string& cachedIP, bool vpnUp) {
    std::lock_guard lock(mutex_);
    std::pair<std::string, bool> now{cachedIP, vpnUp};
    // The first call only records the pair and reports no change, since nothing was seen before.
    bool changed = seen_ && *seen_ != now;
    if (changed) verdicts_.clear();
    seen_ = std::move(now);
    return changed;
}

std::optional<bool> PreflightVerdicts::lookup(const std::string& host, const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = verdicts_.find({host, address});
    if (it == verdicts_.end()) return std::nullopt;
    if (clock_->now() - it->second.at >= ttl_) {
        verdicts_.erase(it);
        return std::nullopt;
    }
    return it->second.passed;
}

void PreflightVerdicts::remember(const std::string& host, const std::string& address, bool passed) {
    // A non-positive ttl stores nothing, so lookup always misses.
    if (ttl_.count() <= 0) return;
    std::lock_guard lock(mutex_);
    verdicts_[{host, address}] = Verdict{passed, clock_->now()};
}

void PreflightVerdicts::forget(const std::string& host, const std::string& address) {
    std::lock_guard lock(mutex_);
    verdicts_.erase({host, address});
}

void PreflightVerdicts::clear() {
    std::lock_guard lock(mutex_);
    verdicts_.clear();
}

}  // namespace quilvex::proxy_detail

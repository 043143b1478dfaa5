#include "platform/FailureLog.h"

namespace quilvex {

void FailureLog::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    // The sink runs under the lock so lines keep their order; it only appends to the ring.
    if (sink_) sink_(line);
    else if (waiting_.size() < kWaitingLines) waiting_.emplace_back(line);
}

void FailureLog::attach(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    if (!sink_) return;
    for (const auto& line : waiting_) sink_(line);
    waiting_.clear();
}

}  // namespace quilvex

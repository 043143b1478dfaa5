#pragma once
// The application's logging service: the process-wide logger over the ring file of the
// app-group container. Once the ring is open, the platform's failure log writes into it.
#include "app/Services.h"
#include "diagnostics/logger/Logger.h"
#include "platform/FailureLog.h"

#include <memory>

namespace quilvex {

struct Platform;

class RingLogging final : public LoggingService {
public:
    explicit RingLogging(const Platform& platform);
    void startLogging() override;
    void finishLogging() override;
    const std::shared_ptr<GlobalLogger>& logs() const { return logs_; }

private:
    std::shared_ptr<GlobalLogger> logs_;
    std::shared_ptr<FailureLog> failureLog_;
};

}  // namespace quilvex

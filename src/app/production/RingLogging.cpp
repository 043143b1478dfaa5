#include "app/production/RingLogging.h"

#include "platform/Platform.h"

namespace quilvex {

RingLogging::RingLogging(const Platform& platform)
    : logs_(std::make_shared<GlobalLogger>(platform)), failureLog_(platform.failureLog) {}

void RingLogging::startLogging() {
    quilvex::startLogging(*logs_);
    if (auto logger = logs_->logger()) {
        // The logger lives until exit; the failure log holds it for as long.
        failureLog_->attach([logger](std::string_view line) { logger->writeLine(line); });
    }
}

void RingLogging::finishLogging() { quilvex::finishLogging(*logs_); }

}  // namespace quilvex

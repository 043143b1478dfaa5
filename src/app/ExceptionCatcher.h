#pragma once
// Guard for calls into the web engine that raise the platform's exception when a URL scheme
// task has already finished. Only that exception type is swallowed; anything else propagates.
#include "platform/SystemLog.h"

#include <functional>
#include <stdexcept>
#include <string>

namespace quilvex {

// The platform's exception type (raised by the web engine adapter for finished tasks).
class PlatformException : public std::runtime_error {
public:
    PlatformException(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class ExceptionCatcher {
public:
    // Runs the block; a PlatformException raised inside is logged to the system log as
    // "Suppressed a WebKit crash: <exception>" and swallowed.
    static void tryBlock(const std::function<void()>& block, SystemLog& log);
};

}  // namespace quilvex

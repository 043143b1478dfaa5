#pragma once
// Guard for calls into the web engine that raise the platform's exception when a URL scheme
// task has already finished. Only that exception type is swallowed; anything else propagates.
#include "platform/PlatformException.h"
#include "platform/SystemLog.h"

#include <functional>
#include <string>

namespace quilvex {

class ExceptionCatcher {
public:
    // Runs the block; a PlatformException raised inside is logged to the system log as
    // "Suppressed a WebKit crash: <exception>" and swallowed.
    static void tryBlock(const std::function<void()>& block, SystemLog& log);
};

}  // namespace quilvex

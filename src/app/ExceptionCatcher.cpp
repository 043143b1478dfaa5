/*
 * Runs a block, then logs and swallows only a PlatformException; any other exception reaches the
 * caller.
 */
#include "app/ExceptionCatcher.h"

namespace quilvex {

void ExceptionCatcher::tryBlock(const std::function<void()>& block, SystemLog& log) {
    try {
        block();
    } catch (const PlatformException& e) {
        log.log(LogLevel::Default, std::string("Suppressed a WebKit crash: ") + e.what());
    }
}

}  // namespace quilvex

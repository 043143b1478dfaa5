/*
 * Sends messages to syslog under one ident, mapping each of the five log levels onto a syslog
 * priority.
 */
#include "platform/SystemLog.h"

#include <syslog.h>

namespace quilvex {

// ident_ is a member because openlog keeps the pointer, not a copy.
SyslogSystemLog::SyslogSystemLog(std::string ident) : ident_(std::move(ident)) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_USER);
}

void SyslogSystemLog::log(LogLevel level, const std::string& message) {
    int prio = LOG_NOTICE;
    switch (level) {
        case LogLevel::Default: prio = LOG_NOTICE; break;
        case LogLevel::Info: prio = LOG_INFO; break;
        case LogLevel::Debug: prio = LOG_DEBUG; break;
        case LogLevel::Error: prio = LOG_ERR; break;
        case LogLevel::Fault: prio = LOG_CRIT; break;
    }
    ::syslog(prio, "%s", message.c_str());
}

std::shared_ptr<SystemLog> SyslogSystemLog::shared() {
    static const auto log = std::make_shared<SyslogSystemLog>();
    return log;
}

}  // namespace quilvex

#pragma once
// The system log (os_log on macOS; syslog, and so journald, on Linux). Only the few messages
// the program is meant to leave there go through it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quilvex {

enum class LogLevel { Default, Info, Debug, Error, Fault };

class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void log(LogLevel level, const std::string& message) = 0;
};

class SyslogSystemLog final : public SystemLog {
public:
    explicit SyslogSystemLog(std::string ident = "quilvex");
    void log(LogLevel level, const std::string& message) override;
    static std::shared_ptr<SystemLog> shared();

private:
    std::string ident_;
};

// Keeps the messages in memory; for tests and for headless checks.
class RecordingSystemLog final : public SystemLog {
public:
    struct Entry {
        LogLevel level;
        std::string message;
    };
    void log(LogLevel level, const std::string& message) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, message});
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace quilvex

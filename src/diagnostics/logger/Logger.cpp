/*
 * Logger.cpp connects the ring log to the application's start-up and shut-down. Logger owns one
 * writable mapping of the ring, closes it when destroyed, and puts its tag in front of each line.
 * GlobalLogger holds at most one shared Logger behind a mutex: configureGlobal sets it once, and
 * logger() reads it. Dumps are timestamped text files written into the container, and a dump that
 * comes out empty is removed. startLogging and finishLogging bracket a run with a marker file, so
 * the next start can tell whether this run ended cleanly.
 */
#include "diagnostics/logger/Logger.h"

#include "diagnostics/ringlog/RingLog.h"
#include "platform/Files.h"
#include "platform/Platform.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

// Length of the newline character (any of LF, VT, FF, CR, NEL, LS, PS in UTF-8) that ends
// `s`, or 0.
std::size_t trailingNewline(std::string_view s) {
    // Bytes 0x0A to 0x0D cover LF, VT, FF and CR as single bytes; NEL is two bytes and LS and PS
    // are three, so they are matched as suffixes. For "ok\r\n" the last byte is 0x0A, which gives
    // 1.
    if (s.empty()) return 0;
    unsigned char last = static_cast<unsigned char>(s.back());
    if (last >= 0x0A && last <= 0x0D) return 1;
    if (s.size() >= 2 && s.ends_with("\xC2\x85")) return 2;
    if (s.size() >= 3 && (s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9"))) return 3;
    return 0;
}

// Returns the byte length of the sequence, so the caller removes a multibyte newline whole and
// never leaves part of one behind.
std::size_t leadingNewline(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char first = static_cast<unsigned char>(s.front());
    if (first >= 0x0A && first <= 0x0D) return 1;
    if (s.starts_with("\xC2\x85")) return 2;
    if (s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

// Both loops repeat, so "\n\nhi\r\n" becomes "hi". Newlines inside the text stay, and a text made
// only of newlines becomes empty.
std::string_view trimNewlines(std::string_view s) {
    while (std::size_t n = leadingNewline(s)) s.remove_prefix(n);
    while (std::size_t n = trailingNewline(s)) s.remove_suffix(n);
    return s;
}

}  // namespace

// The constructor is private, so this is the only way to get a Logger, and every Logger holds a
// live mapping.
std::unique_ptr<Logger> Logger::open(std::string tag, const fs::path& ringFile) {
    void* ring = ring_log_open(ringFile.c_str());
    if (!ring) return nullptr;
    return std::unique_ptr<Logger>(new Logger(std::move(tag), ring));
}

Logger::~Logger() { ring_log_close(ring_); }

void Logger::writeLine(std::string_view message) {
    message = trimNewlines(message);
    // Explicit lengths mean the trimmed view needs no terminator; the ring cuts the line to fit
    // its slot.
    ring_log_write_n(ring_, tag_.data(), tag_.size(), message.data(), message.size());
}

void Logger::clear() { ring_log_clear(ring_); }

int Logger::dumpTo(const fs::path& file) const { return ring_log_dump_text(file.c_str(), ring_); }

GlobalLogger::GlobalLogger(std::shared_ptr<SystemLog> systemLog, std::shared_ptr<Clock> clock,
                           std::shared_ptr<const Bundle> bundle, std::optional<fs::path> container)
    : systemLog_(std::move(systemLog)),
      clock_(std::move(clock)),
      bundle_(std::move(bundle)),
      container_(std::move(container)) {}

GlobalLogger::GlobalLogger(const Platform& platform)
    : GlobalLogger(platform.systemLog, platform.clock, platform.bundle, platform.appGroupContainer) {}

void GlobalLogger::configureGlobal(const std::string& tag, const std::optional<fs::path>& file) {
    std::shared_ptr<Logger> created;
    {
        std::lock_guard lock(mutex_);
        // A logger that already exists is kept. A later call does nothing, even with a different
        // tag or file.
        if (logger_) return;
        if (!file) {
            systemLog_->log(LogLevel::Error,
                            "Unable to determine log destination path. Log will not be saved to file.");
            return;
        }
        created = Logger::open(tag, *file);
        if (!created) {
            systemLog_->log(LogLevel::Error,
                            "Unable to open log file for writing. Log will not be saved to file.");
            return;
        }
        logger_ = created;
    }
    // The version line is written after the lock is released, through the local pointer, so the
    // mutex is never held during a ring write.
    created->writeLine("App version: " + versionText(*bundle_));
}

void GlobalLogger::writeVersionLine() { writeLine("App version: " + versionText(*bundle_)); }

void GlobalLogger::writeLine(std::string_view message) {
    if (auto l = logger()) l->writeLine(message);
}

std::shared_ptr<Logger> GlobalLogger::logger() const {
    std::lock_guard lock(mutex_);
    return logger_;
}

std::string GlobalLogger::versionText(const Bundle& bundle) {
    // A short version "1.2" and a build "45" give "1.2 (45)". A build with no short version gives
    // "Unknown version (45)".
    std::string text = bundle.infoString("CFBundleShortVersionString").value_or("Unknown version");
    if (auto build = bundle.infoString("CFBundleVersion")) text += " (" + *build + ")";
    return text;
}

std::string GlobalLogger::dumpFileName(Clock::Wall::time_point when) {
    std::time_t secs = Clock::Wall::to_time_t(when);
    ::tzset();
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(kLogDumpPrefix) + "_" + stamp + ".txt";
}

std::optional<fs::path> GlobalLogger::writeLogDump() {
    auto l = logger();
    return writeLogDumpOf(l ? l->ring() : nullptr);
}

std::optional<fs::path> GlobalLogger::writeLogDumpOf(const void* ring) {
    if (!container_) return std::nullopt;
    fs::path file = *container_ / dumpFileName(clock_->wallNow());
    // Without a ring, no file is written, and the size check below usually fails and returns
    // nothing. A ring with no used slots writes zero bytes, and that file is removed.
    if (ring && ring_log_dump_text(file.c_str(), ring) != 0) return std::nullopt;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    if (size == 0) {
        fs::remove(file, ec);
        return std::nullopt;
    }
    return file;
}

std::size_t deleteOldLogDumps(const fs::path& dir, const std::optional<fs::path>& keep) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::size_t deleted = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // Only file names are compared, because every entry is listed from `dir`.
        if (keep && it->path().filename() == keep->filename()) continue;
        if (it->path().filename().string().starts_with(kLogDumpPrefix)) {
            // Entries are removed whole, as the file manager would, folders included.
            std::error_code rmEc;
            if (fs::remove_all(it->path(), rmEc) > 0 && !rmEc) ++deleted;
        }
    }
    return deleted;
}

LogStart startLogging(GlobalLogger& logs) {
    LogStart result;
    const auto& container = logs.container();
    std::optional<fs::path> marker;
    std::error_code ec;
    if (container) {
        marker = *container / kRunMarkerFileName;
        // The ring still holds what the previous run wrote before it ended: keep it first,
        // before this run writes its first line.
        if (fs::exists(*marker, ec)) {
            // The read-only mapping is used so that the ring_log_open wipe cannot touch the
            // previous contents. A missing or foreign file gives no crash dump.
            if (const void* previous = ring_log_open_readonly((*container / kRingLogFileName).c_str())) {
                result.crashDump = logs.writeLogDumpOf(previous);
                ring_log_close(previous);
            }
        }
    }
    logs.configureGlobal(kAppLogTag, container ? std::optional(*container / kRingLogFileName) : std::nullopt);
    if (!container) return result;
    if (auto logger = logs.logger()) {
        // Clearing drops the previous run's lines, which were already dumped if the marker was
        // present. It also drops the version line that configureGlobal just wrote.
        logger->clear();
        logs.writeVersionLine();
        if (result.crashDump)
            logs.writeLine("The previous run did not end cleanly; its log is in " +
                           result.crashDump->filename().string());
    }
    // The crash dump is passed as `keep` so this clean-up does not delete it.
    result.deletedDumps = deleteOldLogDumps(*container, result.crashDump);
    // `marker` is always set when there is a container. Its presence at the next start is what
    // marks this run as unclean.
    if (!writeFileAtomically(*marker, std::to_string(::getpid()) + "\n", 0600))
        logs.writeLine("Logger: cannot write the run marker");
    return result;
}

std::optional<fs::path> finishLogging(GlobalLogger& logs) {
    auto dump = logs.writeLogDump();
    if (const auto& container = logs.container()) {
        std::error_code ec;
        // The marker is removed only after the dump. If removal fails, the error is ignored, and
        // the next start treats this run as a crash.
        fs::remove(*container / kRunMarkerFileName, ec);
    }
    return dump;
}

}  // namespace quilvex

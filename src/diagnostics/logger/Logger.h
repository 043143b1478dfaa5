#pragma once
// The application's diagnostic log: one process-wide logger over the ring log file
// "tunnel-log.bin" in the app-group container, and text dumps of it ("log dumps") written
// beside the ring when the application quits or hands over to an update.
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/SystemLog.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct Platform;

inline constexpr const char* kRingLogFileName = "tunnel-log.bin";
inline constexpr const char* kLogDumpPrefix = "log-dump";
inline constexpr const char* kAppLogTag = "APP";
// Present in the container while a client runs; left behind by a run that did not end cleanly.
inline constexpr const char* kRunMarkerFileName = "app-running.pid";

// One mapped ring log and the tag written in front of each of its lines. Unmaps the ring when
// destroyed. Any thread may write.
class Logger {
public:
    // nullptr when the ring file cannot be opened or mapped.
    static std::unique_ptr<Logger> open(std::string tag, const std::filesystem::path& ringFile);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Appends "[tag] message" with newline characters trimmed from both ends of the message.
    void writeLine(std::string_view message);
    // Empties the ring.
    void clear();
    // Writes the ring as text to `file`; 0 or a negated errno.
    [[nodiscard]] int dumpTo(const std::filesystem::path& file) const;

    const std::string& tag() const { return tag_; }
    void* ring() const { return ring_; }

private:
    Logger(std::string tag, void* ring) : tag_(std::move(tag)), ring_(ring) {}
    std::string tag_;
    void* ring_;
};

// The process-wide logger slot: empty until configureGlobal succeeds, never replaced after.
// Its services are injected, so tests build their own; the application keeps one.
class GlobalLogger {
public:
    // `container`: the app-group container directory, absent when unavailable.
    GlobalLogger(std::shared_ptr<SystemLog> systemLog, std::shared_ptr<Clock> clock,
                 std::shared_ptr<const Bundle> bundle, std::optional<std::filesystem::path> container);
    explicit GlobalLogger(const Platform& platform);

    // Creates the global logger unless one exists. Without a file, or when the file cannot be
    // opened, one error goes to the system log and logging stays off. On success the line
    // "App version: <version>" is written.
    void configureGlobal(const std::string& tag, const std::optional<std::filesystem::path>& file);
    // Appends a line under the global logger's tag; nothing when there is no logger.
    void writeLine(std::string_view message);
    // Appends "App version: <version>".
    void writeVersionLine();
    // Writes "log-dump_yyyy-MM-dd_HH-mm-ss.txt" (local time) into the container and returns
    // its path. An empty dump leaves no file. Nothing happens without a container.
    std::optional<std::filesystem::path> writeLogDump();
    // The same for another mapping of a ring (nullptr: no ring, no file).
    std::optional<std::filesystem::path> writeLogDumpOf(const void* ring);

    // The logger, or nullptr before a successful configureGlobal.
    std::shared_ptr<Logger> logger() const;
    const std::optional<std::filesystem::path>& container() const { return container_; }

    // "1.2 (45)", "1.2", "Unknown version (45)" from the bundle's version keys.
    static std::string versionText(const Bundle& bundle);
    // "log-dump_" + local date and time + ".txt".
    static std::string dumpFileName(Clock::Wall::time_point when);

private:
    std::shared_ptr<SystemLog> systemLog_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<const Bundle> bundle_;
    std::optional<std::filesystem::path> container_;
    mutable std::mutex mutex_;
    std::shared_ptr<Logger> logger_;
};

// Deletes every entry of `dir` whose name begins with "log-dump", except `keep`. A failed
// listing ends the clean-up; a failed deletion goes on with the next entry. Returns how many
// were deleted.
std::size_t deleteOldLogDumps(const std::filesystem::path& dir,
                              const std::optional<std::filesystem::path>& keep = std::nullopt);

// What start-up's logging found.
struct LogStart {
    // The previous run's log, dumped because that run did not end cleanly.
    std::optional<std::filesystem::path> crashDump;
    std::size_t deletedDumps = 0;
};

// Start-up's logging steps, in order: when the previous run left its run marker (a crash or a
// kill), dump the ring as that run left it; configure the global logger with the tag "APP" and
// "tunnel-log.bin" in the container (no file when there is no container); clear the
// ring and record the version again (the clear would otherwise erase the version line just
// written), with a line naming the crash dump; delete the old log dumps in the container except
// the crash dump; put down this run's marker.
LogStart startLogging(GlobalLogger& logs);

// Tear-down's logging: the log dump of this run, then the run marker goes (a clean end).
std::optional<std::filesystem::path> finishLogging(GlobalLogger& logs);

}  // namespace quilvex

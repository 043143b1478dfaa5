#pragma once
// User defaults: a small typed key-value store per domain. The Linux adapter keeps one JSON
// file per domain and replaces it atomically on every change, so a crash never leaves a
// half-written file. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quilvex {

class FailureLog;

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string>;

class Defaults {
public:
    virtual ~Defaults() = default;
    virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    virtual void remove(const std::string& key) = 0;

    // Typed reads: absent or of another type reads as nullopt (bool: false, as the platform does).
    bool boolValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<std::int64_t> intValue(const std::string& key) const;
};

// One JSON file per domain, shared with other processes of the user (quilvexctl, a second
// client, the tunnel provider). A change re-reads the file and applies itself to what is there,
// under an exclusive lock on "<file>.lock", then replaces the file atomically: a writer never
// clobbers another process's keys. Reads see another process's change once the file changed.
class JsonFileDefaults final : public Defaults {
public:
    // Loads the file when it exists; an unreadable or malformed file starts empty. A failed
    // write leaves one line in `failures` (when given).
    explicit JsonFileDefaults(std::filesystem::path file, std::shared_ptr<FailureLog> failures = nullptr);
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    const std::filesystem::path& file() const { return file_; }

private:
    using Values = std::map<std::string, DefaultsValue>;
    struct Stamp {
        bool exists = false;
        std::uint64_t inode = 0, size = 0;
        std::int64_t mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    // Re-reads the file when it changed since the last look. Called with mutex_ held.
    void refresh() const;
    // Applies one change to the file's current content under the file lock.
    void change(const std::string& key, std::optional<DefaultsValue> value);
    [[nodiscard]] bool save() const;  // called with mutex_ and the file lock held
    std::filesystem::path file_;
    std::shared_ptr<FailureLog> failures_;
    mutable std::mutex mutex_;
    mutable Values values_;
    mutable std::optional<Stamp> seen_;
    bool unsaved_ = false;  // the last write failed: memory holds more than the file
};

// In memory only: for tests.
class MemoryDefaults final : public Defaults {
public:
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
};

}  // namespace quilvex

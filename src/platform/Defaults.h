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

// Values held in memory and, when a file is given, mirrored to it.
class JsonFileDefaults final : public Defaults {
public:
    // Loads the file when it exists; an unreadable or malformed file starts empty.
    explicit JsonFileDefaults(std::filesystem::path file);
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    const std::filesystem::path& file() const { return file_; }

private:
    void save() const;  // called with mutex_ held
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, DefaultsValue> values_;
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

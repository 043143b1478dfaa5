#include "platform/Defaults.h"

#include "platform/FailureLog.h"
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>

namespace quilvex {
namespace json = boost::json;

bool Defaults::boolValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return false;
    if (auto b = std::get_if<bool>(&*v)) return *b;
    if (auto i = std::get_if<std::int64_t>(&*v)) return *i != 0;
    return false;
}

std::optional<std::string> Defaults::stringValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

std::optional<std::int64_t> Defaults::intValue(const std::string& key) const {
    auto v = object(key);
    if (!v) return std::nullopt;
    if (auto i = std::get_if<std::int64_t>(&*v)) return *i;
    return std::nullopt;
}

namespace {

std::optional<std::map<std::string, DefaultsValue>> parseDefaults(const std::string& text) {
    boost::system::error_code ec;
    json::value doc = json::parse(text, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    std::map<std::string, DefaultsValue> values;
    for (const auto& [k, v] : doc.as_object()) {
        std::string key(k);
        if (v.is_bool()) values[key] = v.as_bool();
        else if (v.is_int64()) values[key] = v.as_int64();
        else if (v.is_uint64()) values[key] = static_cast<std::int64_t>(v.as_uint64());
        else if (v.is_double()) values[key] = v.as_double();
        else if (v.is_string()) values[key] = std::string(v.as_string());
    }
    return values;
}

// An exclusive advisory lock on a file beside the defaults file, which itself is replaced by
// rename and so cannot carry the lock. Without a lock file (read-only folder) the change goes
// on unlocked, as it would have before.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // drops the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file, std::shared_ptr<FailureLog> failures)
    : file_(std::move(file)), failures_(std::move(failures)) {
    std::lock_guard lock(mutex_);
    refresh();
}

void JsonFileDefaults::refresh() const {
    struct stat st {};
    Stamp now;
    if (::stat(file_.c_str(), &st) == 0) {
        now = {true, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    if (seen_ && *seen_ == now) return;
    seen_ = now;
    if (!now.exists) {
        // Gone: another process removed it, unless it never got written because our writes fail.
        if (!unsaved_) values_.clear();
        return;
    }
    auto text = readFile(file_);
    // A file that cannot be read or parsed keeps what was known.
    if (!text) return;
    if (auto parsed = parseDefaults(*text)) values_ = std::move(*parsed);
}

std::optional<DefaultsValue> JsonFileDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    refresh();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void JsonFileDefaults::set(const std::string& key, DefaultsValue value) { change(key, std::move(value)); }

void JsonFileDefaults::remove(const std::string& key) { change(key, std::nullopt); }

void JsonFileDefaults::change(const std::string& key, std::optional<DefaultsValue> value) {
    std::lock_guard lock(mutex_);
    FileLock fileLock(file_);
    seen_.reset();  // under the lock the file is the truth: read it again
    refresh();
    if (value) {
        auto it = values_.find(key);
        if (it != values_.end() && it->second == *value) return;
        values_[key] = std::move(*value);
    } else if (values_.erase(key) == 0) {
        return;
    }
    unsaved_ = !save();
    if (!unsaved_) {
        seen_.reset();  // our own write is the file's new content; look again on the next read
    } else if (failures_) {
        // The change lives on in memory until the file changes under us.
        failures_->write("Defaults: cannot write " + file_.filename().string());
    }
}

bool JsonFileDefaults::save() const {
    json::object obj;
    for (const auto& [k, v] : values_) {
        std::visit([&](const auto& x) { obj[k] = x; }, v);
    }
    return writeFileAtomically(file_, json::serialize(obj), 0600);
}

std::optional<DefaultsValue> MemoryDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void MemoryDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

}  // namespace quilvex

#include "platform/Defaults.h"

#include "platform/Files.h"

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

JsonFileDefaults::JsonFileDefaults(std::filesystem::path file) : file_(std::move(file)) {
    auto text = readFile(file_);
    if (!text) return;
    boost::system::error_code ec;
    json::value doc = json::parse(*text, ec);
    if (ec || !doc.is_object()) return;
    for (const auto& [k, v] : doc.as_object()) {
        std::string key(k);
        if (v.is_bool()) values_[key] = v.as_bool();
        else if (v.is_int64()) values_[key] = v.as_int64();
        else if (v.is_uint64()) values_[key] = static_cast<std::int64_t>(v.as_uint64());
        else if (v.is_double()) values_[key] = v.as_double();
        else if (v.is_string()) values_[key] = std::string(v.as_string());
    }
}

std::optional<DefaultsValue> JsonFileDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void JsonFileDefaults::set(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    save();
}

void JsonFileDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key)) save();
}

void JsonFileDefaults::save() const {
    json::object obj;
    for (const auto& [k, v] : values_) {
        std::visit([&](const auto& x) { obj[k] = x; }, v);
    }
    writeFileAtomically(file_, json::serialize(obj), 0600);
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

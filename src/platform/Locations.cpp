/*
 * Derives every folder the program uses, either from the XDG variables or from one root folder.
 * Per-group containers and per-domain defaults files are then built on top of those fields.
 */
#include "platform/Locations.h"

#include <cstdlib>

namespace quilvex {
namespace fs = std::filesystem;

namespace {
// A variable counts only when it holds an absolute path. Unset, empty or relative values fall back
// to $HOME/homeRelative, or to /tmp/homeRelative when HOME is unset or empty.
fs::path envDir(const char* var, const char* homeRelative) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/tmp") / homeRelative;
}
}  // namespace

Locations Locations::fromEnvironment() {
    Locations l;
    fs::path config = envDir("XDG_CONFIG_HOME", ".config");
    l.configDir = config / "quilvex";
    l.autostartDir = config / "autostart";
    l.dataDir = envDir("XDG_DATA_HOME", ".local/share") / "quilvex";
    l.cachesDir = envDir("XDG_CACHE_HOME", ".cache");
    return l;
}

Locations Locations::under(const fs::path& root) {
    Locations l;
    l.configDir = root / "config" / "quilvex";
    l.autostartDir = root / "config" / "autostart";
    l.dataDir = root / "data" / "quilvex";
    l.cachesDir = root / "cache";
    return l;
}

std::optional<fs::path> Locations::appGroupContainer(const std::string& groupId) const {
    // A slash, . or .. would lead outside dataDir/group, so such ids are refused before anything
    // is created.
    if (groupId.empty() || groupId.find('/') != std::string::npos || groupId == "." || groupId == "..")
        return std::nullopt;
    fs::path p = dataDir / "group" / groupId;
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return std::nullopt;
    return p;
}

fs::path Locations::defaultsFile(const std::string& domain) const {
    return configDir / (domain + ".json");
}

}  // namespace quilvex

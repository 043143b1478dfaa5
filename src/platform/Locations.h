#pragma once
// Where the program keeps its files on Linux (XDG base directories).
#include <filesystem>
#include <optional>
#include <string>

namespace quilvex {

struct Locations {
    std::filesystem::path configDir;  // defaults files: $XDG_CONFIG_HOME/quilvex
    std::filesystem::path dataDir;    // $XDG_DATA_HOME/quilvex
    std::filesystem::path cachesDir;  // the user's caches directory: $XDG_CACHE_HOME
    std::filesystem::path autostartDir;  // $XDG_CONFIG_HOME/autostart

    // This program's own folder inside the caches directory ($XDG_CACHE_HOME/quilvex). The
    // caches directory itself is shared with every other program of the user.
    std::filesystem::path appCachesDir() const { return cachesDir / "quilvex"; }

    // From the environment (XDG_* with the usual fall-backs under $HOME).
    static Locations fromEnvironment();
    // Everything under one folder; for tests.
    static Locations under(const std::filesystem::path& root);

    // The app-group container for an identifier; created on first call. nullopt for an empty id.
    std::optional<std::filesystem::path> appGroupContainer(const std::string& groupId) const;
    // The defaults file of a domain (bundle identifier or app-group identifier).
    std::filesystem::path defaultsFile(const std::string& domain) const;
};

}  // namespace quilvex

#pragma once
// Whole-file reads on the hot paths of the cache and the front page server: one open, one
// fstat, one read, instead of a stream and a separate existence test.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quilvex {

// The content of a regular file (not a folder, device or pipe), or nullopt. `info`, when
// given, receives the file's status as it was when opened.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, struct stat* info = nullptr);

}  // namespace quilvex

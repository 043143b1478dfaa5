#pragma once
// Reading a file that another process writes or names, without letting it hold or flood the
// reader.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quilvex {

// For files another process writes or names (status files, stored configurations, a file
// given on the command line): opened without blocking (a FIFO planted in its place cannot
// hold the caller), only a regular file is read, and only up to `maxBytes`; anything else,
// or a larger file, is nullopt. `followLinks` false refuses a symbolic link as the last
// component.
enum class FollowLinks { no, yes };
std::optional<std::string> readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           FollowLinks followLinks = FollowLinks::no);

}  // namespace quilvex

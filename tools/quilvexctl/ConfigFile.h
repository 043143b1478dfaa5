#pragma once
// A configuration file named on the command line: only a regular file, and only up to a size
// far above any real configuration, so a device (/dev/zero), a FIFO or a folder given by
// mistake is refused instead of read until memory runs out or waited on for ever.
#include "platform/BoundedFile.h"

#include <cstddef>
#include <optional>
#include <string>

namespace quilvexctl {

inline constexpr std::size_t kMaxConfigFileSize = 64 * 1024;

inline std::optional<std::string> readConfigFile(const std::string& path) {
    return quilvex::readBoundedFile(path, kMaxConfigFileSize, quilvex::FollowLinks::yes);
}

}  // namespace quilvexctl

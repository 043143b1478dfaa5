#pragma once
// Small file helpers shared by every subsystem.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// Writes the whole content to a temporary file beside `path`, flushes it and renames it over
// `path`. Either the old or the new content is seen, never a mix. Creates missing parent
// folders. `mode` applies to a newly written file.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         unsigned mode = 0644);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace quilvex

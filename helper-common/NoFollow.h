#pragma once
// Opening paths as root without ever following a link the caller may have planted. A folder
// is opened once (no link on its whole path) and every later step names entries relative to
// that descriptor, so swapping a parent for a link afterwards changes nothing.
#include "UniqueFd.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex::privileged {

// Opens an absolute path with no symbolic link in any component (openat2 with
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS). `flags` as for open(2). Invalid fd (errno
// set) when a component is a link or the path is relative.
UniqueFd openNoLinks(const std::filesystem::path& absolute, int flags, mode_t mode = 0);

// Opens `relative` below the folder `dir` without leaving it and without links
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS).
UniqueFd openBeneath(int dir, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// A folder opened for directory work (O_RDONLY | O_DIRECTORY), no link anywhere on its path.
UniqueFd openFolderNoLinks(const std::filesystem::path& absolute);

// lstat of one entry of `dir` (never follows it).
std::optional<struct stat> entryStat(int dir, const std::string& name);

// True when the name is one plain path component (no "/", not "." or "..", not empty).
bool isPlainName(const std::string& name);

// True when the text holds a control character (C0, DEL): such a path never reaches a unit
// file, a command line or a log line.
bool hasControlCharacter(const std::string& text);

// Caller bytes fit for a log line or a refusal: at most `maxBytes` of them, control characters
// and backslashes written as \xNN, so a caller can neither start a line of its own nor
// pretend to be one; "…" marks a cut.
std::string printable(std::string_view text, std::size_t maxBytes = 64);

}  // namespace quilvex::privileged

namespace quilvex::privileged {

// True when the file and every folder above it (after resolving links) belong to root and no
// one else may write to them, or (a folder such as /tmp) others may write to but, sticky, can
// neither rename nor remove root's entries: a program there is one only root could have put
// or changed.
bool rootOwnedPath(const std::filesystem::path& file);

}  // namespace quilvex::privileged

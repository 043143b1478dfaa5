#pragma once
// File work of the helper, done as root inside folders the calling user may control: every
// step goes through descriptors opened without following links, so a link swapped in half-way
// can never lead the helper to another file.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quilvex::updater {

struct FileResult {
    bool ok = false;
    std::string error;
};

// Copies the bundle folder `from` to the new folder `to` (which must not exist). Only plain
// files and folders owned by `owner` are accepted; anything else (links, devices, a file of
// another user) fails the copy and removes what was copied. Permission bits are kept without
// set-id bits or group/other write; the copy belongs to owner:group.
FileResult copyBundleTree(const std::filesystem::path& from, const std::filesystem::path& to, uid_t owner,
                          gid_t group);

// Puts the staged bundle at `installed`. An existing bundle is swapped out atomically where
// the file system can, otherwise moved aside and moved back when the new one cannot be put
// in place; the old bundle is removed only once the new one is there.
FileResult swapIntoPlace(const std::filesystem::path& staged, const std::filesystem::path& installed);

// A name beside `installed` for the staged copy, unique to this process.
std::filesystem::path stagingPathFor(const std::filesystem::path& installed, const std::string& tag);

}  // namespace quilvex::updater

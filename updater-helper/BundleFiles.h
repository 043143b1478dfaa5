#pragma once
// File work of the helper inside the folder that holds the installed bundle. Every step names
// entries relative to descriptors opened without following links, so a link swapped in
// half-way can never lead the helper to another file. The same functions run as root (a
// root-owned install folder) or in a child dropped to the caller (the caller's own folder).
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "AsCaller.h"

namespace quilvex::updater {

using FileResult = privileged::WorkResult;

// Bounds of one copy: a release bundle never comes near them.
struct CopyLimits {
    std::uint64_t maxBytes = 1ull << 30;
    std::uint64_t maxEntries = 100000;
};

// Copies the open bundle folder `from` to the new entry `toName` of the open folder `toDir`
// (which must not exist). Only plain files and folders owned by `owner` are accepted;
// anything else (links, devices, a file of another user) or a copy beyond `limits` fails the
// copy and removes what was copied. Permission bits are kept without set-id bits or
// group/other write; the copy belongs to owner:group.
FileResult copyBundleTree(int from, int toDir, const std::string& toName, uid_t owner, gid_t group,
                          const CopyLimits& limits = {});

// Puts the staged entry `stagedName` of `dir` at `installedName`. An existing bundle is
// swapped out in one step where the file system can, otherwise moved aside to `asideName` and
// moved back when the new one cannot be put in place; the old bundle is removed only once the
// new one is there.
FileResult swapIntoPlace(int dir, const std::string& stagedName, const std::string& installedName,
                         const std::string& asideName);

// Removes the entry `name` of `dir` and everything below it, never following a link.
bool removeTree(int dir, const std::string& name);

// Names beside the installed bundle: ".<bundle>.<tag>-<unique>"; `isStagingName` tells them.
std::string stagingName(const std::string& installedName, const std::string& tag, const std::string& unique);
bool isStagingName(const std::string& installedName, const std::string& entry, const std::string& tag);

// After a crash: puts a bundle moved aside back when none is installed, then removes every
// staging leftover of `installedName` in `dir`.
FileResult recoverLeftovers(int dir, const std::string& installedName);

}  // namespace quilvex::updater

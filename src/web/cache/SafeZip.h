#pragma once
// Extraction of a ZIP archive that cannot write outside its target folder: entries with an
// absolute name, a ".." component, or a symbolic-link (or other special) file type are
// skipped; the rest are written as regular files and folders below the target.
// Checksums are verified: a damaged entry fails the whole extraction.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace quilvex {

struct ZipExtraction {
    bool ok = false;                   // false: the archive could not be read or an entry was damaged
    std::string error;                 // why, when !ok
    std::vector<std::string> written;  // entry names extracted, in archive order
    std::vector<std::string> skipped;  // entry names refused as unsafe (or repeated)
};

// True when the entry name stays inside the folder it is extracted into.
bool isSafeZipEntryName(const std::string& name);

// Extracts `archive` into the existing folder `dir`. With `keepExecutable`, files whose Unix
// mode has an execute bit are written 0755 (programs of an application bundle). Writing more
// than `maxTotalBytes` in all fails the extraction.
ZipExtraction extractZipSafely(const std::filesystem::path& archive, const std::filesystem::path& dir,
                               bool keepExecutable = false,
                               std::uint64_t maxTotalBytes = std::numeric_limits<std::uint64_t>::max());

}  // namespace quilvex

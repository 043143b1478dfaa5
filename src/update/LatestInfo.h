#pragma once
// The distribution server's description of the latest release ("latest.info") and the
// version comparison that decides whether it is an update.
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct LatestInfo {
    std::string sha256;    // the archive's SHA-256 as written (hexadecimal)
    std::string fileName;  // the archive's file name, below the distribution URL
    std::string version;   // "1.2.3" from the "v1.2.3" in the file name
};

// After trimming white space and line ends: exactly two tokens separated by spaces, the
// digest and the file name, which must carry a version "v<n>.<n>.<n>". nullopt otherwise.
// A file name that could leave the distribution folder (a "/" or "\", "..", a leading ".")
// is refused as well: it names the downloaded file in the temporary folder.
std::optional<LatestInfo> parseLatestInfo(std::string_view text);

// True when `offered` is newer than `current`: pieces split at "." (empty and non-numeric
// pieces dropped), compared as numbers position by position, a missing piece counting as 0.
bool isNewer(std::string_view offered, std::string_view current);

}  // namespace quilvex

#pragma once
// The distribution server's description of the latest release ("latest.info") and the
// version comparison that decides whether it is an update.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct LatestInfo {
    std::string sha256;    // the archive's SHA-256 as written (hexadecimal)
    std::string fileName;  // the archive's file name, below the distribution URL
    std::string version;   // "1.2.3" from the "v1.2.3" in the file name
    // Fields a signed line carries: the archive's size in bytes, and the time (seconds since
    // the epoch) after which the line is no longer believed, so an old signed line cannot
    // be served for ever.
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> expires;
};

// After trimming white space and line ends: two tokens separated by spaces, the digest and
// the file name, which must carry a version "v<n>.<n>.<n>"; then optionally "size=<bytes>"
// and "expires=<seconds>", each at most once. Any other token: nullopt.
// A file name that could leave the distribution folder (a "/" or "\", "..", a leading ".")
// is refused as well: it names the downloaded file in the temporary folder.
std::optional<LatestInfo> parseLatestInfo(std::string_view text);

// True when `offered` is newer than `current`: pieces split at "." (empty and non-numeric
// pieces dropped), compared as numbers position by position, a missing piece counting as 0.
bool isNewer(std::string_view offered, std::string_view current);

}  // namespace quilvex

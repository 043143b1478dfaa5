#pragma once
// The distribution folder: a release archive made from the built bundle with a higher
// version, "latest.info" naming it with its SHA-256 digest, its size and the line's expiry,
// and "latest.info.sig", the Base64 Ed25519 signature over the exact bytes of "latest.info".
#include <filesystem>
#include <string>

namespace quilvex::demo {

struct Release {
    std::string bundleVersion;   // CFBundleShortVersionString of the built bundle
    std::string version;         // the offered, higher version
    std::string archiveName;     // "quilvex-v<version>.zip"
    std::filesystem::path folder;
};

// The next version above `version`: its numbers padded to three, the last one plus one
// ("1.0" → "1.0.1", "2.3.9" → "2.3.10").
std::string nextVersion(const std::string& version);

// Makes (or keeps, when the bundle has not changed since) the release in `folder` from the
// bundle at `bundleDir` ("quilvex.app"), signing "latest.info" with the Ed25519 key in
// `signingKey`. Throws std::runtime_error when the bundle or a file cannot be read or written.
Release prepareDistribution(const std::filesystem::path& bundleDir, const std::filesystem::path& folder,
                            const std::filesystem::path& signingKey);

}  // namespace quilvex::demo

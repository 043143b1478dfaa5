#pragma once
// HTTP(S) access to the distribution server through libcurl: small texts ("latest.info" and
// its signature) and the release archive, downloaded in attempts that resume where a broken
// transfer stopped.
//
// Resume data: the bytes received so far stay in "<destination>.part"; the record
// "quilvex-update.resume" names the URL they came from and the server's validator (ETag or
// Last-Modified), sent back as If-Range so that a changed file is fetched whole instead of
// being spliced. Both live in the user's private update folder, never in shared /tmp, and
// the partial file is opened without following links.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

struct DistributionSettings {
    bool allowHttp = false;  // https only unless the deployment allows http
    // No connection, or no byte for this long, ends an attempt; the whole transfer may take
    // up to `transferTimeout`.
    std::chrono::seconds requestTimeout{300};
    std::chrono::seconds transferTimeout{3600};
    // Extra trust anchors (PEM files) for the distribution server, added to the system store:
    // the deployment's CAs, as for the service's origins.
    std::vector<std::string> caFiles;
};

enum class AttemptOutcome {
    done,            // the archive is at the destination
    connectionLost,  // broken mid-way: the resume data is kept for the next attempt
    failed,          // any other error: the resume data is deleted, the next attempt starts over
    cancelled,       // stopped by the caller: resume data kept
};

struct AttemptResult {
    AttemptOutcome outcome = AttemptOutcome::failed;
    std::string error;  // short reason, no URL query
};

// Bytes of the archive written so far (resumed bytes included) and the total when known.
using DownloadProgress = std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;

class DistributionClient {
public:
    // `updateDir`: the user's private update folder (the caller makes sure it is private).
    DistributionClient(DistributionSettings settings, std::filesystem::path updateDir);

    // True when the URL's scheme may be used (https, or http when allowed).
    bool allowedURL(const std::string& url) const;

    // The body of a 200 answer, at most `maxBytes`; nullopt on any failure. `cancelled` (when
    // given) is polled while the transfer runs and ends it.
    std::optional<std::string> fetchText(const std::string& url, std::size_t maxBytes = 4096,
                                         const std::atomic<bool>* cancelled = nullptr) const;

    // One download attempt of `url` into `destination`, continuing saved resume data for the
    // same URL. `cancelled` is polled while the transfer runs. A file larger than `maxBytes`
    // fails the attempt and its resume data.
    AttemptResult downloadAttempt(const std::string& url, const std::filesystem::path& destination,
                                  const DownloadProgress& progress, const std::atomic<bool>& cancelled,
                                  std::uint64_t maxBytes) const;

    std::filesystem::path resumeRecordFile() const { return updateDir_ / "quilvex-update.resume"; }
    static std::filesystem::path partialFileFor(const std::filesystem::path& destination);
    // Deletes the resume record and the partial file of `destination`.
    void discardResumeData(const std::filesystem::path& destination) const;

private:
    DistributionSettings settings_;
    std::filesystem::path updateDir_;
};

}  // namespace quilvex

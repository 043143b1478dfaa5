#pragma once
// The on-disk web content cache: one flat folder of static files (style sheets, scripts,
// images, fonts) named by the SHA-256 of their URL's path and query, so the scheme handler
// answers them without the network. Filled once from the bundle's "LocalCache.zip" and then
// by the scheme handler; pruned at start-up by last access.
//
// Thread-safety: the naming, MIME and content-type helpers are pure and safe from any
// thread. installCache() and cleanup() run at start-up on the main thread before the web
// view loads; read() and write() may run on any thread (writes are atomic renames).
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "web/cache/MimeTypes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct Platform;

class WvCache {
public:
    // Creates <cachesDir>/WebCache (an error, such as it existing, is ignored). `cachesDir` is
    // a folder of this program's own: clean-up deletes whatever ages in WebCache, and the first
    // install expects it empty.
    WvCache(const std::filesystem::path& cachesDir, std::shared_ptr<const Bundle> bundle,
            std::shared_ptr<const Clock> clock,
            std::shared_ptr<const MimeTypes> types = MimeTypes::system());
    explicit WvCache(const Platform& platform);

    // The process-wide instance: the one the application context installed with setShared(),
    // else one made on first use from the program's caches folder and the main bundle.
    static std::shared_ptr<WvCache> shared();
    static void setShared(std::shared_ptr<WvCache> cache);

    const std::filesystem::path& cacheDir() const { return cacheDir_; }

    // The cache key of a URL: the URL text without its leading scheme "://" host, so normally
    // the path with query ("/wp-content/site.css?ver=3"); a port stays in front (":8443/a").
    static std::string cacheKey(std::string_view url);
    // 64 lower-case hex digits of the SHA-256 of the key.
    static std::string cacheFileName(std::string_view url);
    // cacheDir / cacheFileName(url). No file-system access.
    std::filesystem::path cacheFileURL(std::string_view url) const;
    // The URL with its query removed; the URL itself when it cannot be parsed.
    static std::string urlWithoutQuery(std::string_view url);

    // MIME type for a URL: "text/html" for folder-like paths, then the system's table, then
    // a small table of web font and manifest types, else "application/octet-stream".
    std::string mimeType(std::string_view url) const;
    // Whether a Content-Type value names static content worth keeping.
    static bool isCacheableContentType(std::string_view contentType);

    // Fills an empty cache folder from the bundle's "LocalCache.zip". Errors leave the cache
    // less complete and are not reported.
    void installCache();
    // Deletes cache files whose last access is more than `days` days before the clock's now.
    // Stops at the first error; the rest waits for the next start.
    void cleanup(int olderThanDays);

    // The cached bytes for a URL, or nullopt. Marks the file as used now so that cleanup()
    // keeps it, also where the file system does not record reads (noatime).
    std::optional<std::string> read(std::string_view url) const;
    // Stores the bytes for a URL atomically: a reader sees the old or the new file.
    bool write(std::string_view url, std::string_view data) const;

    // Host put in front of archive paths; the cache key drops it again.
    static constexpr std::string_view kPlaceholderHost = "localcache.invalid";
    static constexpr std::string_view kTempFolder = "initZipTemp";

private:
    std::filesystem::path cacheDir_;
    std::shared_ptr<const Bundle> bundle_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const MimeTypes> types_;
};

}  // namespace quilvex

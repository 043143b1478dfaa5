/*
 * Keeps a private folder of web resources, one file per URL, each named by sha256Hex of the URL
 * with its scheme and host removed, so the same path fetched from different hosts shares one file.
 * installCache fills an empty folder from the bundled LocalCache.zip. read and write fetch and
 * store bodies, and read also refreshes each file's access time, which cleanup uses to delete
 * files left unread too long. shared() hands out one process-wide instance, created lazily under a
 * mutex and replaceable with setShared.
 */
#include "web/cache/WvCache.h"

#include "platform/Digest.h"
#include "platform/Files.h"
#include "platform/Locations.h"
#include "platform/Platform.h"
#include "web/cache/MimeTypes.h"
#include "web/cache/RegularFile.h"
#include "web/cache/SafeZip.h"

#include <boost/url.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace quilvex {

namespace fs = std::filesystem;

namespace {

// Types the system table may lack, for web fonts and manifests.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFallbackTypes{{
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"svg", "image/svg+xml"},
    {"webmanifest", "application/manifest+json"},
    {"mjs", "text/javascript"},
    {"ico", "image/x-icon"},
}};

// A content type is cacheable when its lowercased form starts with any of these, so "image/" and
// "font/" cover every subtype, parameters included.
constexpr std::array<std::string_view, 13> kCacheablePrefixes{
    "text/css",
    "text/javascript",
    "application/javascript",
    "application/x-javascript",
    "image/",
    "font/",
    "application/font-woff",
    "application/font-woff2",
    "application/vnd.ms-fontobject",
    "application/x-font-ttf",
    "application/x-font-opentype",
    "application/x-font-woff",
    "application/x-font-woff2",
};

// The decoded path of a URL; the text before "?" / "#" when it does not parse.
std::string urlPath(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (parsed) return std::string(parsed->path());
    return std::string(url.substr(0, url.find_first_of("?#")));
}

// The extension of the last path component ("/a/b.CSS" → "CSS", "/a/" → "").
std::string pathExtension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(last.substr(dot + 1));
}

// The mutex and the slot are function-local statics, so both exist on first use; every access to
// the slot holds this mutex.
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<WvCache>& sharedSlot() {
    static std::shared_ptr<WvCache> slot;
    return slot;
}

constexpr unsigned kCacheFileMode = 0600;

}  // namespace

WvCache::WvCache(const fs::path& cachesDir, std::shared_ptr<const Bundle> bundle,
                 std::shared_ptr<const Clock> clock, std::shared_ptr<const MimeTypes> types)
    : cacheDir_(cachesDir / "WebCache"),
      bundle_(std::move(bundle)),
      clock_(std::move(clock)),
      types_(types ? std::move(types) : std::make_shared<const MimeTypes>()) {
    // The pages the user saw are the user's alone: the folder is private (also one an older
    // version made open), and so is each file in it.
    std::error_code ignored;
    fs::create_directories(cacheDir_, ignored);
    // Errors are ignored here. Replace sets exactly rwx for the owner, even on a folder that
    // already existed.
    fs::permissions(cacheDir_, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

WvCache::WvCache(const Platform& platform)
    : WvCache(platform.locations.appCachesDir(), platform.bundle, platform.clock) {}

std::shared_ptr<WvCache> WvCache::shared() {
    std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    // Created on the first call only; a cache handed to setShared before that is returned instead.
    if (!slot)
        slot = std::make_shared<WvCache>(Locations::fromEnvironment().appCachesDir(), Bundle::main(),
                                         SystemClock::shared());
    return slot;
}

// Callers still holding the previous instance keep it alive; only later shared() calls see the new
// one.
void WvCache::setShared(std::shared_ptr<WvCache> cache) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(cache);
}

std::string WvCache::cacheKey(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (parsed && parsed->has_scheme() && parsed->has_authority() && !parsed->encoded_host().empty()) {
        std::string prefix = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
        if (url.starts_with(prefix)) return std::string(url.substr(prefix.size()));
    }
    return std::string(url);
}

std::string WvCache::cacheFileName(std::string_view url) { return sha256Hex(cacheKey(url)); }

fs::path WvCache::cacheFileURL(std::string_view url) const { return cacheDir_ / cacheFileName(url); }

std::string WvCache::urlWithoutQuery(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return std::string(url);
    boost::urls::url copy(*parsed);
    copy.remove_query();
    return std::string(copy.buffer());
}

std::string WvCache::mimeType(std::string_view url) const {
    std::string path = urlPath(url);
    std::string ext = asciiLower(pathExtension(path));
    // With no extension, a URL ending in "/" or a path with no dot counts as a page, so "/docs"
    // gives text/html. "/.well" has a dot but no extension and ends as application/octet-stream.
    if (ext.empty()) {
        if (url.ends_with('/')) return "text/html";
        if (path.find('.') == std::string::npos) return "text/html";
    }
    // The system table wins; the fallback list is used only when it has no entry.
    if (auto type = types_->typeFor(ext)) return *type;
    for (const auto& [e, type] : kFallbackTypes)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

bool WvCache::isCacheableContentType(std::string_view contentType) {
    std::string value = asciiLower(contentType);
    return std::any_of(kCacheablePrefixes.begin(), kCacheablePrefixes.end(),
                       [&](std::string_view p) { return value.starts_with(p); });
}

void WvCache::installCache() {
    std::error_code ec;
    fs::directory_iterator listing(cacheDir_, ec);
    // Runs only when the folder has no entries at all, so an existing cache is never overwritten
    // at start.
    if (ec || listing != fs::directory_iterator()) return;  // unreadable, or already installed
    if (!bundle_) return;
    auto archive = bundle_->resource("LocalCache.zip");
    if (!archive) return;

    fs::path temp = cacheDir_ / kTempFolder;
    fs::remove_all(temp, ec);
    fs::create_directories(temp, ec);
    fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace, ec);
    auto extraction = extractZipSafely(*archive, temp);
    if (!extraction.ok) {
        // Leaving the half-extracted folder would make the next start see a filled cache and
        // never install it; without it the next start tries again.
        fs::remove_all(temp, ec);
        return;
    }
    std::vector<fs::directory_entry> items;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
    if (ec) {
        fs::remove_all(temp, ec);
        return;
    }
    for (const auto& item : items) {
        std::error_code itemEc;
        // Only regular files at the top level of the extracted archive are installed; folders are
        // ignored.
        if (!item.is_regular_file(itemEc)) continue;
        std::string name = item.path().filename().string();
        std::string path;
        // A double underscore stands for "/": "__css__site.css" becomes "/css/site.css", keyed
        // under the placeholder host. A third underscore stays, so "a___b" gives "a/_b".
        for (std::size_t i = 0; i < name.size(); ++i) {
            if (name.compare(i, 2, "__") == 0) {
                path.push_back('/');
                ++i;
            } else {
                path.push_back(name[i]);
            }
        }
        fs::path target = cacheFileURL("https://" + std::string(kPlaceholderHost) + path);
        if (fs::exists(target, itemEc)) continue;  // never replace a file already there
        if (auto data = readFile(item.path())) writeFileAtomically(target, *data, kCacheFileMode);
    }
    fs::remove_all(temp, ec);
}

void WvCache::cleanup(int olderThanDays) {
    auto now = clock_->wallNow();
    // Days become seconds in 64-bit arithmetic, so 30 days gives 2,592,000 s.
    auto limit = std::chrono::seconds(static_cast<long long>(olderThanDays) * 24 * 60 * 60);
    std::error_code ec;
    std::vector<fs::path> files;
    // The listing is collected before any removal so that deleting does not disturb the iteration.
    for (fs::directory_iterator it(cacheDir_, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(it->path());
    if (ec) return;
    for (const auto& file : files) {
        struct stat st {};
        // lstat judges a symbolic link as itself, so it is skipped rather than followed.
        if (::lstat(file.c_str(), &st) != 0) return;
        // Only cache files; the extraction folder of a running install is not ours to prune.
        if (!S_ISREG(st.st_mode)) continue;
        auto accessed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_atim.tv_sec) + std::chrono::nanoseconds(st.st_atim.tv_nsec)));
        // Age is the clock's wall time minus the last access, so a file read yesterday survives a
        // 30-day limit.
        if (now - accessed > limit) {
            fs::remove(file, ec);
            if (ec) return;
        }
    }
}

std::optional<std::string> WvCache::read(std::string_view url) const {
    fs::path file = cacheFileURL(url);
    struct stat st {};
    auto data = readRegularFile(file, &st);
    if (!data) return std::nullopt;
    // Refresh the access time at most once a day, from our clock: relatime and noatime mounts
    // do not keep it, and cleanup() judges by it.
    auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count();
    // A file last accessed 25 hours ago by our clock gets its access time set to now. UTIME_OMIT
    // leaves the modification time alone, and a failed update is ignored.
    if (nowSec - st.st_atim.tv_sec > 24 * 60 * 60) {
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(nowSec);
        times[0].tv_nsec = 0;
        times[1].tv_sec = 0;
        times[1].tv_nsec = UTIME_OMIT;
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    return data;
}

bool WvCache::write(std::string_view url, std::string_view data) const {
    // Stored under the same hashed name that read() looks up, with owner-only mode.
    return writeFileAtomically(cacheFileURL(url), data, kCacheFileMode);
}

}  // namespace quilvex

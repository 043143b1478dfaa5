/*
 * Tests WvCache, the on-disk cache for web resources. A URL maps to a key made of its path and
 * query, and the SHA-256 hex of that key is the file name in the cache folder. read, write,
 * installCache and cleanup all go through that mapping. The fixture builds caches over a
 * TestPlatform's caches folder, bundle and test clock. It writes LocalCache.zip into the bundle's
 * resources for installCache and sets file access times against the test clock to check cleanup.
 * The last test uses the real built bundle and the source resources.
 */
#include "web/cache/WvCache.h"

#include "fakes/TestPlatform.h"
#include "platform/Files.h"
#include "web/cache/ZipBuilder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace quilvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestPlatform;
using testing::ZipEntry;

// Sorted so comparisons do not depend on directory order.
std::vector<std::string> listNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class WvCacheTest : public ::testing::Test {
protected:
    TestPlatform tp;
    fs::path resources() const { return tp.bundleRoot() / "Contents" / "Resources"; }
    // The MIME table defaults to the system one. Tests can pass a small table to control which
    // extensions are known.
    WvCache makeCache(std::shared_ptr<const MimeTypes> types = MimeTypes::system()) {
        return WvCache(tp.platform.locations.cachesDir, tp.platform.bundle, tp.platform.clock, types);
    }
    void writeArchive(const std::vector<ZipEntry>& entries) {
        fs::create_directories(resources());
        testing::writeZip(resources() / "LocalCache.zip", entries);
    }
    // Sets a file's last access to `age` before the test clock's now.
    void setAccessAge(const fs::path& file, std::chrono::seconds age) {
        auto when = tp.clock->wallNow() - age;
        struct timespec times[2] = {};
        times[0].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        // Only the access time changes; UTIME_OMIT leaves the modification time as it is, since
        // cleanup goes by when a file was last read.
        times[1].tv_nsec = UTIME_OMIT;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    std::int64_t accessTime(const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        // Whole seconds only; the nanosecond part is ignored.
        return st.st_atim.tv_sec;
    }
};

TEST_F(WvCacheTest, CacheDirIsWebCacheUnderTheCachesFolderAndIsCreated) {
    auto cache = makeCache();
    // The constructor creates the "WebCache" folder itself.
    EXPECT_EQ(cache.cacheDir(), tp.platform.locations.cachesDir / "WebCache");
    EXPECT_TRUE(fs::is_directory(cache.cacheDir()));
    // A second instance over an existing folder is fine.
    auto again = makeCache();
    EXPECT_TRUE(fs::is_directory(again.cacheDir()));
}

TEST(WvCacheKey, DropsSchemeAndHostOnly) {
    struct Case {
        const char* url;
        const char* key;
    } cases[] = {
        {"qlvxs://h/a/b.css?v=1", "/a/b.css?v=1"},
        {"qlvxs://h2/a/b.css?v=1", "/a/b.css?v=1"},
        {"https://h/a/b.css?v=1", "/a/b.css?v=1"},
        {"https://h:8443/x", ":8443/x"},
        {"https://h", ""},
        {"https://user@h/x", "https://user@h/x"},  // the text does not begin with scheme://host
        {"/relative/p?q=1", "/relative/p?q=1"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(WvCache::cacheKey(c.url), c.key) << c.url;
}

TEST_F(WvCacheTest, FileNameIsSha256HexOfTheKey) {
    auto cache = makeCache();
    // The hash is taken of the key, so a full URL and its bare path "/own.css" name the same file.
    // That is how the tests below predict file names.
    EXPECT_EQ(WvCache::cacheFileName("qlvxs://h/a/b.css?v=1"),
              "a5221f1ac02833efc6936ab6ebaf2253973e9891ceeb6aa43652a2da41aef5df");
    EXPECT_EQ(cache.cacheFileURL("qlvxs://h/a/b.css?v=1"), cache.cacheFileURL("https://h2/a/b.css?v=1"));
    EXPECT_EQ(cache.cacheFileURL("https://h:8443/x"),
              cache.cacheDir() / "6b1e7b2165a858722bd6836739928f2eb5e6830941e86ee5736f2565d0e6fa31");
    EXPECT_NE(cache.cacheFileURL("qlvxs://h/a/b.css?v=1"), cache.cacheFileURL("qlvxs://h/a/b.css?v=2"));
}

TEST(WvCacheUrl, WithoutQuery) {
    struct Case {
        const char* url;
        const char* expected;
    } cases[] = {
        {"qlvxs://h/a/b.css?v=1", "qlvxs://h/a/b.css"},
        {"qlvxs://h/a/b.css", "qlvxs://h/a/b.css"},
        {"https://h/p?", "https://h/p"},
        {"https://h/p?q=1#frag", "https://h/p#frag"},
        {"https://h:81/p?q", "https://h:81/p"},
        {"ht tp://bad url?x", "ht tp://bad url?x"},  // not a URL: returned as it is
    };
    // The query is removed and the fragment is kept. Text that does not parse as a URL is returned
    // unchanged.
    for (const auto& c : cases) EXPECT_EQ(WvCache::urlWithoutQuery(c.url), c.expected) << c.url;
}

TEST_F(WvCacheTest, MimeTypeOrder) {
    // A platform table that knows css (upper case in the file too) but no font types.
    auto types = std::make_shared<const MimeTypes>(MimeTypes::fromText("# comment\ntext/css CSS\nimage/png png\n"));
    auto cache = makeCache(types);
    struct Case {
        const char* url;
        const char* type;
    } cases[] = {
        {"qlvxs://h/index.php/login/", "text/html"},
        {"qlvxs://h/about", "text/html"},
        {"qlvxs://h/", "text/html"},
        {"qlvxs://h/x.css", "text/css"},
        {"qlvxs://h/dir/X.CSS?ver=3", "text/css"},
        {"qlvxs://h/f.woff2", "application/font-woff2"},
        {"qlvxs://h/f.woff", "application/font-woff"},
        {"qlvxs://h/i.ico", "image/x-icon"},
        {"qlvxs://h/m.webmanifest", "application/manifest+json"},
        {"qlvxs://h/f.unknownext", "application/octet-stream"},
        {"qlvxs://h/v1.2/data", "application/octet-stream"},  // no extension, but a "." in the path
    };
    // A path with no dot is served as text/html. Fonts, ico and webmanifest come from a built-in
    // fallback when the table lacks them. "/v1.2/data" shows that a dot in a folder name is enough
    // to leave the html case, and with no known extension the result is application/octet-stream.
    for (const auto& c : cases) EXPECT_EQ(cache.mimeType(c.url), c.type) << c.url;
}

TEST_F(WvCacheTest, SystemTypeTableComesFirst) {
    auto system = MimeTypes::system();
    // Depends on the machine's /etc/mime.types.
    ASSERT_GT(system->size(), 0u) << "/etc/mime.types (media-types) is missing";
    auto cache = makeCache();
    EXPECT_EQ(cache.mimeType("qlvxs://h/x.css"), "text/css");
    EXPECT_EQ(cache.mimeType("qlvxs://h/x.png"), "image/png");
    // The system names woff2 itself; the fallback only fills gaps.
    EXPECT_EQ(cache.mimeType("qlvxs://h/f.woff2"), *system->typeFor("woff2"));
}

TEST(WvCacheContentType, CacheablePrefixes) {
    struct Case {
        const char* value;
        bool cacheable;
    } cases[] = {
        {"Text/CSS; charset=utf-8", true},
        {"text/javascript", true},
        {"application/javascript; charset=UTF-8", true},
        {"application/x-javascript", true},
        {"image/webp", true},
        {"font/woff2", true},
        {"application/font-woff", true},
        {"application/vnd.ms-fontobject", true},
        {"application/x-font-ttf", true},
        {"application/x-font-opentype", true},
        {"application/x-font-woff2", true},
        {"text/html", false},
        {"application/json", false},
        {"", false},
        {" text/css", false},
    };
    // Matching ignores case but does not trim, so " text/css" with a leading blank is not
    // cacheable. Among fonts, both font/ and several application/ font names count.
    for (const auto& c : cases) EXPECT_EQ(WvCache::isCacheableContentType(c.value), c.cacheable) << c.value;
}

TEST_F(WvCacheTest, InstallCacheFillsAnEmptyFolderFromTheArchive) {
    writeArchive({{"__wp-includes__js__x.js", "js-content"},
                  {"__wp-content__site.css", "css-content"},
                  {"folder/", ""},
                  {"folder/nested.css", "ignored: only top-level files count"}});
    auto cache = makeCache();
    // Top-level archive names use "__" in place of "/": "__wp-content__site.css" becomes the file
    // for the key "/wp-content/site.css". Folders, and files inside folders, are ignored.
    cache.installCache();
    EXPECT_EQ(readFile(cache.cacheDir() / "65b9375968d2a860c01d2bfd42eada266b87ecb805683bcedd5b705e077a958f"),
              "js-content");
    EXPECT_EQ(readFile(cache.cacheFileURL("qlvxs://any.host/wp-content/site.css")), "css-content");
    // Exactly the two installed files remain, so the temporary extraction folder has been removed.
    EXPECT_EQ(listNames(cache.cacheDir()).size(), 2u);  // the extraction folder is gone
}

TEST_F(WvCacheTest, InstallCacheLeavesAFilledFolderAlone) {
    writeArchive({{"__a.css", "from-archive"}});
    auto cache = makeCache();
    ASSERT_TRUE(cache.write("qlvxs://h/own.css", "own"));
    // A cache folder that already holds a file is left as it is, and the archive is not merged in.
    cache.installCache();
    EXPECT_EQ(listNames(cache.cacheDir()), std::vector<std::string>{WvCache::cacheFileName("/own.css")});
}

TEST_F(WvCacheTest, InstallCacheWithoutArchiveDoesNothing) {
    auto cache = makeCache();
    cache.installCache();
    EXPECT_TRUE(listNames(cache.cacheDir()).empty());
}

TEST_F(WvCacheTest, UnsafeEntriesAreSkippedAndTheRestInstalled) {
    writeArchive({{"/__abs.css", "absolute"},
                  {"../__evil.js", "escape"},
                  {"sub/../../__evil2.js", "escape"},
                  {"__link.js", "/etc/passwd", true},
                  {"__ok.css", "safe"}});
    auto cache = makeCache();
    cache.installCache();
    // Of the five entries only "__ok.css" is installed. The absolute, escaping and symbolic link
    // entries are skipped.
    EXPECT_EQ(listNames(cache.cacheDir()), std::vector<std::string>{WvCache::cacheFileName("/ok.css")});
    EXPECT_EQ(readFile(cache.cacheFileURL("/ok.css")), "safe");
    // Nothing landed beside or above the extraction folder.
    for (const auto& e : fs::recursive_directory_iterator(tp.dir.path())) {
        auto name = e.path().filename().string();
        EXPECT_EQ(name.find("evil"), std::string::npos) << e.path();
        EXPECT_FALSE(e.is_symlink()) << e.path();
    }
    // The absolute entry was not written at the filesystem root either.
    EXPECT_FALSE(fs::exists("/__abs.css"));
}

TEST_F(WvCacheTest, DamagedArchiveInstallsNothingAndIsRetriedNextStart) {
    writeArchive({{"__a.css", "first-entry-content"}, {"__b.css", "DAMAGE-ME-PLEASE"}});
    // Flip a byte of the stored content: its checksum no longer matches.
    auto bytes = *readFile(resources() / "LocalCache.zip");
    auto at = bytes.find("DAMAGE-ME-PLEASE");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    ASSERT_TRUE(writeFileAtomically(resources() / "LocalCache.zip", bytes));
    auto cache = makeCache();
    cache.installCache();
    // The failure leaves no partial install. The folder stays empty, which is why the next
    // installCache tries the archive again.
    EXPECT_TRUE(listNames(cache.cacheDir()).empty());  // no files, no leftover extraction folder

    writeArchive({{"__a.css", "good"}});
    cache.installCache();
    EXPECT_EQ(readFile(cache.cacheFileURL("/a.css")), "good");
}

TEST_F(WvCacheTest, NotAnArchiveInstallsNothing) {
    fs::create_directories(resources());
    ASSERT_TRUE(writeFileAtomically(resources() / "LocalCache.zip", "this is not a zip file"));
    auto cache = makeCache();
    cache.installCache();
    // Text that is not a zip archive installs nothing and leaves no extraction folder.
    EXPECT_TRUE(listNames(cache.cacheDir()).empty());
}

TEST_F(WvCacheTest, CleanupDeletesFilesNotReadWithinTheLimit) {
    auto cache = makeCache();
    struct Case {
        const char* url;
        std::chrono::seconds age;
        bool kept;
    } cases[] = {
        {"/read-181-days-ago.css", 181 * 24h, false},
        {"/read-179-days-ago.css", 179 * 24h, true},
        {"/read-exactly-180-days-ago.css", 180 * 24h, true},
        {"/read-just-over-180-days-ago.css", 180 * 24h + 1s, false},
        {"/read-today.css", 0s, true},
    };
    // A file is kept when its age is at most the limit: exactly 180 days is kept, and one second
    // more is deleted.
    for (const auto& c : cases) {
        ASSERT_TRUE(cache.write(c.url, "x"));
        setAccessAge(cache.cacheFileURL(c.url), c.age);
    }
    fs::create_directories(cache.cacheDir() / "some-folder");  // not a cache file: left alone
    // Only files are judged, so the folder created above survives whatever its age.
    cache.cleanup(180);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(cache.cacheFileURL(c.url)), c.kept) << c.url;
    EXPECT_TRUE(fs::is_directory(cache.cacheDir() / "some-folder"));
}

TEST_F(WvCacheTest, ReadMarksTheFileUsedSoCleanupKeepsIt) {
    auto cache = makeCache();
    ASSERT_TRUE(cache.write("qlvxs://h/font.woff2?v=1", "font-bytes"));
    auto file = cache.cacheFileURL("qlvxs://h/font.woff2?v=1");
    setAccessAge(file, 200 * 24h);
    // read uses the same key, so another host finds the file. It also sets the access time to now,
    // which is why cleanup then keeps it despite the 200-day age.
    EXPECT_EQ(cache.read("https://other/font.woff2?v=1"), "font-bytes");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(tp.clock->wallNow().time_since_epoch()).count();
    EXPECT_GE(accessTime(file), now);
    cache.cleanup(180);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(cache.read("qlvxs://h/missing.css"), std::nullopt);
}

TEST_F(WvCacheTest, WriteReplacesAtomically) {
    auto cache = makeCache();
    ASSERT_TRUE(cache.write("qlvxs://h/a.js", "old"));
    ASSERT_TRUE(cache.write("qlvxs://h/a.js", "new"));
    EXPECT_EQ(cache.read("qlvxs://h/a.js"), "new");
    // Only one entry remains after two writes, so any temporary file used for the replacement is
    // gone.
    EXPECT_EQ(listNames(cache.cacheDir()).size(), 1u);  // no temporary file left behind
}

// What the user's pages left behind is the user's alone, also in a folder an older version
// made open to others.
TEST_F(WvCacheTest, CacheFilesArePrivateInAPrivateFolder) {
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    fs::create_directories(tp.platform.locations.cachesDir / "WebCache");
    // The folder starts as 0755, and the constructor narrows it to 0700.
    fs::permissions(tp.platform.locations.cachesDir / "WebCache", fs::perms(0755), fs::perm_options::replace);
    writeArchive({{"__wp-content__site.css", "css-content"}});
    auto cache = makeCache();
    EXPECT_EQ(mode(cache.cacheDir()), 0700u);
    cache.installCache();
    ASSERT_TRUE(cache.write("qlvxs://h/a.js", "js"));
    EXPECT_EQ(mode(cache.cacheFileURL("qlvxs://h/a.js")), 0600u);
    // Files installed from the archive get 0600 as well as written ones.
    EXPECT_EQ(mode(cache.cacheFileURL("qlvxs://any.host/wp-content/site.css")), 0600u) << "installed from the archive";
}

// The user's caches folder belongs to every program: another program's "WebCache" there is
// neither pruned nor in the way of the first install.
TEST_F(WvCacheTest, ConstructedFromThePlatformLivesInTheProgramsOwnCacheFolder) {
    const fs::path foreign = tp.platform.locations.cachesDir / "WebCache";
    fs::create_directories(foreign);
    std::ofstream(foreign / "other-program.dat") << "theirs";
    setAccessAge(foreign / "other-program.dat", 400 * 24h);
    writeArchive({{"__a.css", "from-archive"}});

    // The platform constructor puts the cache under a "quilvex" subfolder of the caches folder.
    // The other program's "WebCache" folder and its 400-day-old file are neither filled nor
    // pruned.
    WvCache cache(tp.platform);
    EXPECT_EQ(cache.cacheDir(), tp.platform.locations.cachesDir / "quilvex" / "WebCache");
    cache.installCache();
    cache.cleanup(180);
    EXPECT_EQ(cache.read("qlvxs://h/a.css"), "from-archive");
    EXPECT_EQ(readFile(foreign / "other-program.dat"), "theirs");
}

// The bundle's own initial cache: built from resources/LocalCache at build time.
TEST(WvCacheBundle, ShippedArchiveInstalls) {
    testing::TempDir dir;
    // Uses the real built bundle with language "en". The assert names the build target when its
    // archive is missing.
    auto bundle = std::make_shared<Bundle>(QUILVEX_APP_DIR, "en");
    ASSERT_TRUE(bundle->resource("LocalCache.zip")) << "build the quilvex_bundle target";
    WvCache cache(dir.path(), bundle, SystemClock::shared());
    cache.installCache();
    fs::path sources = fs::path(QUILVEX_SOURCE_DIR) / "resources" / "LocalCache";
    std::size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(sources)) {
        if (!e.is_regular_file()) continue;
        // Each source file's path relative to resources/LocalCache becomes the URL path, read here
        // under an arbitrary host.
        std::string urlPath = "/" + fs::relative(e.path(), sources).generic_string();
        EXPECT_EQ(cache.read("qlvxs://service.example" + urlPath), readFile(e.path())) << urlPath;
        ++count;
    }
    EXPECT_GT(count, 0u);
    // One cache file per source file and nothing more, so the extraction folder is gone here too.
    EXPECT_EQ(listNames(cache.cacheDir()).size(), count);
}

}  // namespace
}  // namespace quilvex

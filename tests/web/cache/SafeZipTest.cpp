/*
 * Tests isSafeZipEntryName and extractZipSafely. Archives are built on disk with writeZip and
 * extracted into a temporary folder. The result reports ok, an error text, and which entries were
 * written and which were skipped. Names are judged by path component, and symbolic link entries
 * are skipped rather than created.
 */
#include "web/cache/SafeZip.h"

#include "fakes/TempDir.h"
#include "platform/Files.h"
#include "web/cache/ZipBuilder.h"

#include <gtest/gtest.h>

namespace quilvex {
namespace {

namespace fs = std::filesystem;

TEST(SafeZip, EntryNames) {
    struct Case {
        const char* name;
        bool safe;
    } cases[] = {
        {"a.css", true},
        {"dir/a.css", true},
        {"dir/", true},
        {"a..b", true},
        {"..a", true},
        {"", false},
        {"/etc/passwd", false},
        {"..", false},
        {"../a", false},
        {"a/../b", false},
        {"a/..", false},
    };
    // ".." is refused only as a whole path component, so dots inside a name such as "a..b" or
    // "..a" are fine. Absolute and empty names are refused.
    for (const auto& c : cases) EXPECT_EQ(isSafeZipEntryName(c.name), c.safe) << c.name;
}

TEST(SafeZip, ExtractsFilesAndFoldersAndReportsSkippedEntries) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "out");
    testing::writeZip(tmp / "a.zip", {{"top.txt", "1"},
                                      {"dir/inner.txt", "2"},
                                      {"empty/", ""},
                                      {"../up.txt", "x"},
                                      {"link", "../../etc", true}});
    auto result = extractZipSafely(tmp / "a.zip", tmp / "out");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(readFile(tmp / "out" / "top.txt"), "1");
    EXPECT_EQ(readFile(tmp / "out" / "dir" / "inner.txt"), "2");
    EXPECT_TRUE(fs::is_directory(tmp / "out" / "empty"));
    EXPECT_FALSE(fs::exists(tmp / "up.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "out" / "link")));
    // Skipped entries are listed in archive order. The folder entry "empty/" appears in neither
    // list, so written holds only files.
    EXPECT_EQ(result.skipped, (std::vector<std::string>{"../up.txt", "link"}));
    EXPECT_EQ(result.written, (std::vector<std::string>{"top.txt", "dir/inner.txt"}));
}

TEST(SafeZip, MissingArchiveFails) {
    testing::TempDir tmp;
    // With no archive at that path, ok is false and error explains why.
    auto result = extractZipSafely(tmp / "none.zip", tmp.path());
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
}

}  // namespace
}  // namespace quilvex

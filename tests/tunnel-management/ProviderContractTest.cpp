/*
 * Tests the provider contract helpers: deriving the extension identifier from the application
 * identifier, finding the single system extension bundle inside an application bundle, and reading
 * the provider's last-error file. Each test builds files under a temporary directory and checks
 * the helper's optional result, except one where a broken extension bundle must end the process.
 */
#include "fakes/TempDir.h"
#include "fakes/TestPlatform.h"
#include "platform/Files.h"
#include "tunnel-management/ProviderContract.h"

#include <gtest/gtest.h>

namespace quilvex::testing {
namespace {

TEST(ProviderContract, ProviderBundleIdentifier) {
    EXPECT_EQ(provider::providerBundleIdentifier("com.dravenholt.quilvex"), provider::kExtensionIdentifier);
}

TEST(ProviderContract, FindsTheOneSystemExtension) {
    TempDir dir;
    auto root = dir / "q.app";
    auto extensions = root / "Contents/Library/SystemExtensions";
    Bundle bundle(root, "en");
    // With no SystemExtensions folder yet, the lookup gives no value instead of failing.
    EXPECT_FALSE(provider::findSystemExtensionBundleID(bundle).has_value());  // no folder
    writeInfoPlist(extensions / "a.systemextension/Contents/Info.plist", {{"CFBundleIdentifier", "com.x.a"}});
    // A plain file beside the bundle is not counted, so exactly one bundle still yields its
    // identifier.
    writeFileAtomically(extensions / "notes.txt", "not a bundle");
    EXPECT_EQ(provider::findSystemExtensionBundleID(bundle), "com.x.a");
    writeInfoPlist(extensions / "b.systemextension/Contents/Info.plist", {{"CFBundleIdentifier", "com.x.b"}});
    // Two extension bundles make the choice ambiguous, so the result is empty.
    EXPECT_FALSE(provider::findSystemExtensionBundleID(bundle).has_value());  // two
}

TEST(ProviderContract, ExtensionWithoutIdentifierIsABrokenInstallation) {
    // The threadsafe style runs the death check in a freshly started copy of the test binary, so
    // threads already running in this process do not interfere.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto root = dir / "q.app";
    std::filesystem::create_directories(root / "Contents/Library/SystemExtensions/x.systemextension");
    Bundle bundle(root, "en");
    // An extension folder without an Info.plist aborts the process rather than yielding an empty
    // result.
    EXPECT_DEATH(provider::findSystemExtensionBundleID(bundle), "Failed to create a bundle with URL");
}

// The last-error file is accepted only with one attempt id line and one well-formed UTF-8 error
// line, ignoring empty lines; anything else gives no value.
TEST(ProviderContract, LastErrorCountsOnlyForTheCurrentAttempt) {
    TempDir dir;
    const std::string id = "6F1C2C2E-3D7E-4B8E-9E59-2A8E0C1B7D11";
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> expected;
    } cases[] = {
        {"two lines", id + "\ndnsResolutionFailure", "dnsResolutionFailure"},
        {"trailing and empty lines dropped", id + "\n\ncouldNotStartBackend\n", "couldNotStartBackend"},
        {"unknown value passed on", id + "\nsomethingNew", "somethingNew"},
        {"other attempt", "00000000-0000-4000-8000-000000000000\nIPCFailure", std::nullopt},
        {"one line", id, std::nullopt},
        {"three lines", id + "\nIPCFailure\nmore", std::nullopt},
        {"bad UTF-8", id + "\nIPC\xff", std::nullopt},
        {"valid multibyte", id + "\nIPC \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "IPC \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"overlong slash", id + "\nIPC\xE0\x80\xAF", std::nullopt},
        {"overlong NUL", id + "\nIPC\xC0\x80", std::nullopt},
        {"surrogate", id + "\nIPC\xED\xA0\x80", std::nullopt},
        {"above U+10FFFF", id + "\nIPC\xF4\x90\x80\x80", std::nullopt},
        {"lead byte F5", id + "\nIPC\xF5\x80\x80\x80", std::nullopt},
        {"cut short", id + "\nIPC\xE2\x82", std::nullopt},
    };
    for (const auto& c : cases) {
        // The same file is overwritten for each case, so every case is read alone.
        writeFileAtomically(dir / provider::kLastErrorFileName, c.content);
        EXPECT_EQ(provider::readLastError(dir.path(), id), c.expected) << c.name;
    }
    // With the file gone, reading again gives no value.
    std::filesystem::remove(dir / provider::kLastErrorFileName);
    EXPECT_FALSE(provider::readLastError(dir.path(), id).has_value());
}

}  // namespace
}  // namespace quilvex::testing

/*
 * Tests the autostart login item. A Fixture lays out a main bundle with two login item helpers,
 * plus a Locations tree, inside a temporary folder. makeLoginItemService joins the two, and
 * setLaunchAtLogin registers or unregisters through the resulting service. Each written entry is
 * read back with GLib's key file and argument parsers, the way a desktop session would run it, so
 * a path survives only if the quoting round-trips exactly. Failure cases check both the
 * LoginItemError code that registerItem or unregisterItem returns and that no entry is left
 * behind. One test runs the same steps against the assembled bundle at QUILVEX_APP_DIR.
 */
#include "platform/LoginItem.h"

#include "fakes/TempDir.h"
#include "fakes/TestPlatform.h"
#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Locations.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace quilvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeInfoPlist;

// The main bundle's identifier followed by ".login-item-helper". It picks out the helper and names
// the entry file, as IdentifierFollowsTheMainBundle checks.
const std::string kIdentifier = "com.dravenholt.quilvex.login-item-helper";

// A main bundle holding login item helpers, and an autostart folder.
struct Fixture {
    TempDir dir;
    fs::path bundleRoot;
    // Locations rooted in the temporary folder; BuiltBundleRegistersItsLoginItemHelper shows
    // autostartDir lands at config/autostart beneath it.
    Locations locations = Locations::under(dir.path());

    explicit Fixture(const std::string& folder = "Applications") {
        bundleRoot = dir.path() / folder / "quilvex.app";
        writeInfoPlist(bundleRoot / "Contents/Info.plist",
                       {{"CFBundleIdentifier", "com.dravenholt.quilvex"}, {"CFBundleName", "Quilvex"}});
        // A second helper with another identifier, so a test passes only if the service picks the
        // helper by identifier rather than taking whichever helper it meets.
        addHelper("Other.app", "com.example.other", "Other");
        addHelper("LoginItemHelper.app", kIdentifier, "LoginItemHelper");
    }
    void addHelper(const std::string& app, const std::string& id, const std::string& exe, bool executable = true) {
        fs::path root = bundleRoot / "Contents/Library/LoginItems" / app;
        writeInfoPlist(root / "Contents/Info.plist", {{"CFBundleIdentifier", id}, {"CFBundleExecutable", exe}});
        // The stub is a shell script header; executable chooses mode 0755 or 0644, which lets a
        // case make the helper non-executable.
        writeFileAtomically(root / "Contents/MacOS" / exe, "#!/bin/sh\n", executable ? 0755 : 0644);
    }
    fs::path helperExe() const {
        return bundleRoot / "Contents/Library/LoginItems/LoginItemHelper.app/Contents/MacOS/LoginItemHelper";
    }
    std::unique_ptr<LoginItemService> service() const {
        // Builds a fresh service from the fixture's current files, so a spoil step applied earlier
        // is what the service sees.
        return makeLoginItemService(locations, Bundle(bundleRoot, "en"));
    }
    fs::path entry() const { return locations.autostartDir / (kIdentifier + ".desktop"); }
};

// The command a desktop session runs for an entry: string value unescaped by the key file,
// "%%" expanded, then split with the desktop-entry quoting rules (GLib's own parser).
std::vector<std::string> execArgv(const fs::path& entry) {
    std::vector<std::string> out;
    GKeyFile* kf = g_key_file_new();
    if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        if (exec) {
            std::string expanded;
            for (const char* p = exec; *p; ++p) {
                // "%%" becomes "%" by skipping the first sign and copying the second: "100%%"
                // gives "100%". A lone % followed by anything else is copied unchanged.
                if (p[0] == '%' && p[1] == '%') ++p;
                expanded += *p;
            }
            gint argc = 0;
            gchar** argv = nullptr;
            // A quoting error makes the parse fail and leaves out empty, so a badly escaped Exec
            // line fails the comparison instead of passing partly.
            if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
                for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
                g_strfreev(argv);
            }
            g_free(exec);
        }
    }
    // The key file is freed on every path, including a failed load.
    g_key_file_free(kf);
    return out;
}

TEST(LoginItem, RegisterWritesAnAutostartEntryForTheHelper) {
    Fixture f;
    auto service = f.service();
    EXPECT_FALSE(service->isRegistered());
    EXPECT_TRUE(setLaunchAtLogin(*service, true));
    EXPECT_TRUE(service->isRegistered());
    ASSERT_TRUE(fs::exists(f.entry()));
    // Exactly one argument, the canonical helper path, so nothing else could be run or appended.
    EXPECT_EQ(execArgv(f.entry()), std::vector<std::string>{fs::canonical(f.helperExe()).string()});
    auto text = readFile(f.entry()).value();
    // The streamed text prints the whole entry when the expectation fails.
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Quilvex\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos);
    EXPECT_NE(text.find("NoDisplay=true\n"), std::string::npos);
    EXPECT_NE(text.find("\nTryExec=" + fs::canonical(f.helperExe()).string() + "\n"), std::string::npos) << text;

    // Registering again at the next start is harmless.
    EXPECT_TRUE(setLaunchAtLogin(*service, true));
    // A second registration still produces a single argument, not a doubled Exec line.
    EXPECT_EQ(execArgv(f.entry()).size(), 1u);
}

TEST(LoginItem, PathsWithQuotingCharactersSurviveTheDesktopEntryFormat) {
    // The names cover spaces, quotes, backquotes, a command substitution, a backslash, a percent
    // sign, a semicolon with an ampersand, and non-ASCII bytes.
    for (const char* folder : {"My Apps", "a\"b`c$(touch x)", "back\\slash 100%", "semi;colon & 'quote'", "caf\xC3\xA9"}) {
        SCOPED_TRACE(folder);
        Fixture f(folder);
        auto service = f.service();
        ASSERT_TRUE(setLaunchAtLogin(*service, true));
        EXPECT_EQ(execArgv(f.entry()), std::vector<std::string>{fs::canonical(f.helperExe()).string()});
    }
}

TEST(LoginItem, DesktopEntryRefusesPathsItCannotExpress) {
    // A relative path, a newline or a tab cannot be written into the Exec line, so desktopEntry
    // returns nothing instead of an entry.
    EXPECT_FALSE(XdgAutostartLoginItem::desktopEntry("relative/LoginItemHelper", "Quilvex", kIdentifier));
    EXPECT_FALSE(XdgAutostartLoginItem::desktopEntry("/opt/new\nline/LoginItemHelper", "Quilvex", kIdentifier));
    EXPECT_FALSE(XdgAutostartLoginItem::desktopEntry("/opt/tab\there", "Quilvex", kIdentifier));
    auto entry = XdgAutostartLoginItem::desktopEntry("/opt/LoginItemHelper", "Evil\nExec=/bin/rm", kIdentifier);
    ASSERT_TRUE(entry);
    // The newline in the name must not start a line of its own, which would otherwise add a second
    // Exec key.
    EXPECT_EQ(entry->find("\nExec=/bin/rm"), std::string::npos);
}

TEST(LoginItem, UnregisterRemovesTheEntry) {
    Fixture f;
    auto service = f.service();
    ASSERT_TRUE(setLaunchAtLogin(*service, true));
    EXPECT_TRUE(setLaunchAtLogin(*service, false));
    EXPECT_FALSE(fs::exists(f.entry()));
    EXPECT_FALSE(service->isRegistered());
    // Nothing registered: the failure comes back as false and changes nothing.
    EXPECT_FALSE(setLaunchAtLogin(*service, false));
    // setLaunchAtLogin reduces the outcome to a bool; unregisterItem is called directly to read
    // the error's domain and code.
    auto error = service->unregisterItem();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kLoginItemErrorDomain);
    EXPECT_EQ(error->code, int(LoginItemError::NotRegistered));
    // The next start registers again.
    EXPECT_TRUE(setLaunchAtLogin(*service, true));
    EXPECT_TRUE(fs::exists(f.entry()));
}

TEST(LoginItem, RegisterFailsWithoutAUsableHelper) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> spoil;
    };
    std::vector<Case> cases = {
        {"no helper", [](Fixture& f) { fs::remove_all(f.bundleRoot / "Contents/Library/LoginItems/LoginItemHelper.app"); }},
        {"not executable", [](Fixture& f) { fs::permissions(f.helperExe(), fs::perms::owner_read); }},
        {"executable name escapes",
         [](Fixture& f) {
             writeInfoPlist(f.bundleRoot / "Contents/Library/LoginItems/LoginItemHelper.app/Contents/Info.plist",
                            {{"CFBundleIdentifier", kIdentifier}, {"CFBundleExecutable", "../../../../../../bin/sh"}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.spoil(f);
        auto service = f.service();
        EXPECT_FALSE(setLaunchAtLogin(*service, true));
        // registerItem is called again to read the code that setLaunchAtLogin turned into false.
        auto error = service->registerItem();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, int(LoginItemError::HelperNotFound));
        EXPECT_FALSE(fs::exists(f.entry()));
    }
}

TEST(LoginItem, WriteFailureIsReported) {
    Fixture f;
    // A file where the autostart folder belongs, so writing the entry fails after a usable helper
    // has been found.
    ASSERT_TRUE(writeFileAtomically(f.locations.autostartDir, "a file, not a folder"));
    auto service = f.service();
    auto error = service->registerItem();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, int(LoginItemError::WriteFailed));
}

// The assembled application bundle carries a helper the login item finds by identifier.
TEST(LoginItem, BuiltBundleRegistersItsLoginItemHelper) {
    TempDir dir;
    // The assembled bundle, so a build that leaves the helper out or gives it the wrong Info keys
    // fails here.
    Bundle app(QUILVEX_APP_DIR, "en");
    ASSERT_EQ(app.bundleIdentifier(), "com.dravenholt.quilvex");
    auto service = makeLoginItemService(Locations::under(dir.path()), app);
    ASSERT_TRUE(setLaunchAtLogin(*service, true));
    fs::path helper = fs::path(QUILVEX_APP_DIR) / "Contents/Library/LoginItems/LoginItemHelper.app/Contents/MacOS/LoginItemHelper";
    EXPECT_EQ(execArgv(dir.path() / "config/autostart" / (kIdentifier + ".desktop")),
              std::vector<std::string>{fs::canonical(helper).string()});
    Bundle helperBundle(fs::path(QUILVEX_APP_DIR) / "Contents/Library/LoginItems/LoginItemHelper.app", "en");
    EXPECT_EQ(helperBundle.infoString("com.quilvex.macos.app_id"), "com.dravenholt.quilvex");
    EXPECT_EQ(helperBundle.infoString("com.quilvex.macos.app_group_id"), "group.com.dravenholt.quilvex");
    // Unregistering must also succeed against the real bundle.
    EXPECT_TRUE(setLaunchAtLogin(*service, false));
}

TEST(LoginItem, IdentifierFollowsTheMainBundle) {
    EXPECT_EQ(loginItemIdentifier("com.dravenholt.quilvex"), kIdentifier);
}

}  // namespace
}  // namespace quilvex

// The self-update's rules that need no server: "latest.info", the version order, digests and
// signatures, the helper's wire format and unit texts.
#include "UpdateTestSupport.h"

#include "HelperUnits.h"
#include "UpdaterToolProtocol.h"
#include "fakes/TempDir.h"
#include "update/LatestInfo.h"
#include "update/SystemInstall.h"
#include "update/UpdateVerification.h"

#include <gtest/gtest.h>

#include <cctype>

#include <fstream>

namespace quilvex {
namespace {

TEST(LatestInfoTest, ParsesTwoTokensAndTheVersionOfTheFileName) {
    struct Case {
        const char* text;
        bool valid;
        const char* version;
    };
    const Case cases[] = {
        {"abc quilvex-v1.2.3.zip", true, "1.2.3"},
        {"  abc    quilvex-v1.2.3.zip \n", true, "1.2.3"},          // several spaces, line end
        {"abc quilvex-v10.0.12-beta.zip", true, "10.0.12"},        // two-digit last number
        {"abc quilvex-v1.2.3.4.zip", true, "1.2.3"},                // the first match
        {"abc quilvex-1.2.3.zip", false, ""},                       // no "v"
        {"abc quilvex-v1.2.zip", false, ""},                        // two numbers only
        {"abc quilvex-v1.2.3.zip extra", false, ""},                // a third token of no known field
        {"abc quilvex-v1.2.3.zip size=12 expires=99", true, "1.2.3"},  // the signed line's fields
        {"abc quilvex-v1.2.3.zip size=12 size=13", false, ""},      // a field twice
        {"abc quilvex-v1.2.3.zip size=-1", false, ""},              // not a plain number
        {"abc quilvex-v1.2.3.zip expires=", false, ""},
        {"quilvex-v1.2.3.zip", false, ""},                          // one token
        {"", false, ""},
        {" \n\t ", false, ""},
        {"abc\tquilvex-v1.2.3.zip", false, ""},                     // a tab is no separator
        {"abc ../quilvex-v1.2.3.zip", false, ""},                   // would leave the folder
        {"abc dir/quilvex-v1.2.3.zip", false, ""},
        {"abc .quilvex-v1.2.3.zip", false, ""},
    };
    for (const auto& c : cases) {
        auto info = parseLatestInfo(c.text);
        EXPECT_EQ(info.has_value(), c.valid) << c.text;
        if (info && c.valid) {
            EXPECT_EQ(info->version, c.version) << c.text;
            EXPECT_EQ(info->sha256, "abc");
        }
    }
    auto full = parseLatestInfo("abc quilvex-v1.2.3.zip expires=1767225600 size=4096\n");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size, 4096u);
    EXPECT_EQ(full->expires, 1767225600);
}

TEST(LatestInfoTest, VersionOrder) {
    struct Case {
        const char* offered;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.9", true}, {"1.9.9", "1.10.0", false}, {"2.0.0", "2.0", false}, {"2.0", "2.0.0", false},
        {"1.2.0", "1.2", false},   {"1.2.1", "1.2", true},     {"1.2.3", "1.2.3", false}, {"1.2.3", "0.0.0", true},
        {"1.x.3", "1.2", true},  // "x" is dropped: 1.3 against 1.2
        {"1..2", "1.1", true},   // empty pieces dropped
    };
    for (const auto& c : cases) EXPECT_EQ(isNewer(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
}

TEST(UpdateVerificationTest, DigestIsComparedExactly) {
    testing::TempDir dir;
    auto file = dir / "a.zip";
    std::ofstream(file) << "archive";
    auto digest = sha256HexOfFile(file);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, testing::sha256HexForTest("archive"));
    EXPECT_TRUE(verifySHA256(file, *digest));
    std::string upper = *digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(verifySHA256(file, upper));
    EXPECT_FALSE(verifySHA256(dir / "missing.zip", *digest));
}

TEST(UpdateVerificationTest, Ed25519SignatureOverTheExactBytes) {
    auto pair = testing::Ed25519Pair::generate();
    auto other = testing::Ed25519Pair::generate();
    const std::string message = "abc quilvex-v1.2.3.zip\n";
    auto sig = pair.sign(message);
    EXPECT_TRUE(verifyEd25519(message, sig, pair.publicKeyBase64));
    EXPECT_TRUE(verifyEd25519(message, sig + "\n", pair.publicKeyBase64));
    EXPECT_FALSE(verifyEd25519(message + " ", sig, pair.publicKeyBase64));   // not the same bytes
    EXPECT_FALSE(verifyEd25519(message, sig, other.publicKeyBase64));        // another key
    EXPECT_FALSE(verifyEd25519(message, other.sign(message), pair.publicKeyBase64));
    EXPECT_FALSE(verifyEd25519(message, "", pair.publicKeyBase64));
    EXPECT_FALSE(verifyEd25519(message, "not base64!", pair.publicKeyBase64));
    EXPECT_FALSE(verifyEd25519(message, sig.substr(0, 84) + "====", pair.publicKeyBase64));
    EXPECT_FALSE(verifyEd25519(message, sig, "AAAA"));
}

TEST(UpdateVerificationTest, Base64IsStrict) {
    EXPECT_EQ(decodeBase64("aGk="), "hi");
    EXPECT_EQ(decodeBase64("aGlq"), "hij");
    EXPECT_FALSE(decodeBase64("aGk"));
    EXPECT_FALSE(decodeBase64("a=Gk"));
    EXPECT_FALSE(decodeBase64("aG k"));
}

TEST(HelperProtocolTest, FieldsAndRepliesRoundTrip) {
    using namespace updater;
    std::vector<std::string> fields{kPerformUpdate, "/opt/a b.app", std::string("x\0y", 3), ""};
    EXPECT_EQ(wire::decodeFields(wire::encodeFields(fields)), fields);
    for (const Reply& r : {Reply{true, std::nullopt}, Reply{false, std::string("paths are not .app")}})
        EXPECT_EQ(decodeReply(encodeReply(r)), r);
    auto bytes = wire::encodeFields(fields);
    EXPECT_FALSE(wire::decodeFields(bytes.substr(0, bytes.size() - 1)));
    EXPECT_FALSE(decodeReply(wire::encodeFields({"yes"})));
    EXPECT_FALSE(decodeReply(wire::encodeFields({})));
}

TEST(HelperUnitsTest, ServiceRunsTheRootCopyForOneQuotedBundle) {
    updater::HelperInstallPaths paths;
    auto text = updater::serviceUnitText(paths, "/opt/My \"Apps\"/100%/quilvex.app");
    EXPECT_NE(text.find("ExecStart=\"/usr/local/libexec/quilvex/com.dravenholt.quilvex.updater\" --bundle "
                        "\"/opt/My \\\"Apps\\\"/100%%/quilvex.app\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(updater::socketUnitText(paths).find("ListenStream=/run/quilvex-updater.sock\n"), std::string::npos);
}

TEST(HelperUnitsTest, PackagedUnitsRunTheBundlesOwnProgramAndAreEnabledInEtc) {
    const std::filesystem::path bundle = "/usr/lib/quilvex/quilvex.app";
    auto paths = updater::packagedHelperPaths(bundle);
    EXPECT_EQ(paths.socketUnit(), "/lib/systemd/system/com.dravenholt.quilvex.updater.socket");
    EXPECT_EQ(paths.enabledLink(), "/etc/systemd/system/sockets.target.wants/com.dravenholt.quilvex.updater.socket");
    EXPECT_NE(updater::serviceUnitText(paths, bundle)
                  .find("ExecStart=\"/usr/lib/quilvex/quilvex.app/Contents/MacOS/com.dravenholt.quilvex.updater\" "
                        "--bundle \"/usr/lib/quilvex/quilvex.app\"\n"),
              std::string::npos);
}

// A package install: dpkg lists the folder, and it and all above it are root's alone. A
// root-owned build tree that no package lists is not one (tests run as root in CI).
TEST(SystemInstallTest, ListedByThePackageAndRootOwnedAndWritableByRootAloneAllTheWayUp) {
    testing::TempDir temp;
    std::filesystem::create_directories(temp.path() / "quilvex.app");
    std::filesystem::create_directories(temp.path() / "info");
    std::ofstream(temp.path() / "info" / "quilvex.list") << "/.\n/usr\n/usr/lib\n/tmp\n/etc/passwd\n"
                                                         << (temp.path() / "quilvex.app").string() << "\n";
    struct Case {
        std::filesystem::path path;
        bool system;
    } const cases[] = {
        {"/usr/lib", true},
        {"/usr/lib/", true},                      // the same folder
        {"/usr/share", false},                    // root's alone, but no package of ours lists it
        {"/tmp", false},                          // listed, but writable by everyone
        {temp.path() / "quilvex.app", false},     // listed, but below a folder others may write (or the user's own)
        {"/etc/passwd", false},                   // not a folder
        {"/nonexistent/quilvex.app", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSystemInstall(c.path, temp.path() / "info"), c.system) << c.path;
    EXPECT_FALSE(isSystemInstall("/usr/lib", temp.path() / "no-dpkg-here"));
}

}  // namespace
}  // namespace quilvex

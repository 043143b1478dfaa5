/*
 * Tests how a device identifier is chosen and how a server alias is sealed with a key derived from
 * it. The Machine helper points a manager at two files in a temporary directory, a firmware UUID
 * and a machine id, plus an in-memory defaults store. The firmware UUID wins when valid, then a
 * value derived from the machine id, then a fixed fallback string; only the first two gain a
 * "-MAC" suffix. The alias is stored both sealed and in plain form, but loading reads only the
 * sealed copy and needs the same identifier that sealed it.
 */
#include "tunnel-config/device/DevUUIDManager.h"

#include "fakes/TempDir.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quilvex {
namespace {

using testing::TempDir;

// Reference values computed independently: `systemd-id128 machine-id --app-specific=...` for
// the machine id, Python's AESGCM for the sealed aliases (nonce 00 01 .. 0B).
constexpr const char* kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
constexpr const char* kMachineUuid = "18F6FEE7-4547-4231-868E-48DFBED0408A";
constexpr const char* kSealedForFallback = "AAECAwQFBgcICQoLmOow/d3WMBaemYwrcneZYzLTuP8oB2naCvWj02Bkctel";
constexpr const char* kSealedForMachine = "AAECAwQFBgcICQoLpDu4q24pUd2ShonSgegBhTlgnjHwK1I4dwfbTeE6RB6I";
// The plaintext that both reference values open to: 17 bytes.
constexpr const char* kAlias = "vpn.alias.example";

// Files that were never written count as a missing source.
struct Machine {
    TempDir dir;
    std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();

    DevUUIDManager::Sources sources() const {
        return {dir / "product_uuid", dir / "machine-id"};
    }
    // Each call builds a new manager over the same defaults, so every result reflects the files as
    // they are at that moment.
    DevUUIDManager manager() const { return DevUUIDManager(defaults, sources()); }
    // An ASSERT inside this void helper returns only from the helper; the calling test keeps
    // running.
    void dmi(const std::string& text) { ASSERT_TRUE(writeFileAtomically(dir / "product_uuid", text)); }
    void machineId(const std::string& text) { ASSERT_TRUE(writeFileAtomically(dir / "machine-id", text)); }
};

// Surrounding whitespace is trimmed and hex is uppercased. Wrong length, a misplaced dash or a
// non-hex digit gives nothing.
TEST(PlatformUuid, FirmwareUuidTexts) {
    struct Case {
        std::string text;
        std::optional<std::string> uuid;
    } cases[] = {
        {"4c4c4544-0051-3010-8057-b4c04f4b4d32\n", "4C4C4544-0051-3010-8057-B4C04F4B4D32"},
        {"  4C4C4544-0051-3010-8057-B4C04F4B4D32 ", "4C4C4544-0051-3010-8057-B4C04F4B4D32"},
        // Placeholders of firmware without a real UUID would make every such machine the same.
        {"00000000-0000-0000-0000-000000000000\n", std::nullopt},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff\n", std::nullopt},
        {"4c4c4544-0051-3010-8057-b4c04f4b4d3\n", std::nullopt},   // one digit short
        {"4c4c45440051-3010-8057-b4c04f4b4d32-\n", std::nullopt},  // dash misplaced
        {"4c4c4544-0051-3010-8057-b4c04f4b4d3g\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DevUUIDManager::uuidFromDmiText(c.text), c.uuid) << c.text;
}

// The 32 hex digits are accepted with or without a trailing newline and in either case.
// "uninitialized", all zeros or 31 digits give nothing. The result is not the machine id's own
// digits.
TEST(PlatformUuid, MachineIdIsNotExposedButDerivedStably) {
    EXPECT_EQ(DevUUIDManager::uuidFromMachineIdText(kMachineId), kMachineUuid);
    EXPECT_EQ(DevUUIDManager::uuidFromMachineIdText("3D1219C7C4C5404AAA1F6D2A48ADFDA4"), kMachineUuid);
    EXPECT_EQ(DevUUIDManager::uuidFromMachineIdText("uninitialized\n"), std::nullopt);
    EXPECT_EQ(DevUUIDManager::uuidFromMachineIdText("00000000000000000000000000000000\n"), std::nullopt);
    EXPECT_EQ(DevUUIDManager::uuidFromMachineIdText("3d1219c7c4c5404aaa1f6d2a48adfda"), std::nullopt);
}

TEST(PlatformUuid, FirmwareFirstThenMachineIdThenNothing) {
    Machine m;
    // With neither file, there is no platform UUID and the identifier is the fallback string
    // without suffix.
    EXPECT_EQ(m.manager().platformUUID(), std::nullopt);
    EXPECT_EQ(m.manager().devUUID(), "devID_not_available");

    m.machineId(kMachineId);
    EXPECT_EQ(m.manager().platformUUID(), kMachineUuid);
    EXPECT_EQ(m.manager().devUUID(), std::string(kMachineUuid) + "-MAC");

    m.dmi("00000000-0000-0000-0000-000000000000\n");  // placeholder: falls through
    EXPECT_EQ(m.manager().platformUUID(), kMachineUuid);

    // A valid firmware UUID takes over from the machine id and is uppercased before the suffix is
    // added.
    m.dmi("4c4c4544-0051-3010-8057-b4c04f4b4d32\n");
    EXPECT_EQ(m.manager().devUUID(), "4C4C4544-0051-3010-8057-B4C04F4B4D32-MAC");
}

TEST(ServerAlias, KeyIsTheFirstSixteenBytesOfSha1OfTheIdentifier) {
    auto key = DevUUIDManager::aliasKey("devID_not_available");
    const std::uint8_t expected[16] = {0xd8, 0xe3, 0xe3, 0x0a, 0xa3, 0x5e, 0xf7, 0xba,
                                       0xb0, 0x16, 0x67, 0x4c, 0xeb, 0x1e, 0x1c, 0x24};
    EXPECT_TRUE(std::equal(key.begin(), key.end(), expected));
}

// Matching reference values fixes the cipher, key derivation and byte layout to the independently
// sealed ones.
TEST(ServerAlias, OpensValuesSealedByAnIndependentImplementation) {
    EXPECT_EQ(std::get<std::string>(DevUUIDManager::openAlias(kSealedForFallback, "devID_not_available")), kAlias);
    EXPECT_EQ(std::get<std::string>(DevUUIDManager::openAlias(kSealedForMachine, std::string(kMachineUuid) + "-MAC")),
              kAlias);
}

// Sealed bytes are a 12-byte nonce, then ciphertext as long as the plaintext, then a 16-byte tag.
// For the 17-byte alias that is 45 bytes, which encodes to 60 base64 characters.
TEST(ServerAlias, SealedFormIsNonceCiphertextTagInPaddedBase64) {
    auto a = DevUUIDManager::sealAlias(kAlias, "devID_not_available");
    auto b = DevUUIDManager::sealAlias(kAlias, "devID_not_available");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // a fresh nonce each time
    auto raw = decodeBase64Strict(*a);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 12 + std::string(kAlias).size() + 16);
    EXPECT_EQ(a->size() % 4, 0u);
    EXPECT_EQ(std::get<std::string>(DevUUIDManager::openAlias(*a, "devID_not_available")), kAlias);
}

// Text that is not strict base64 (a trailing newline included) or that is authentic but not UTF-8
// gives decryptionFailed. Fewer bytes than nonce plus tag give incorrectParameterSize, and any
// wrong key or changed byte gives authenticationFailed.
TEST(ServerAlias, BrokenValuesDoNotOpen) {
    const std::string dev = "devID_not_available";
    std::string tampered = kSealedForFallback;
    // The first 16 characters encode the 12 nonce bytes, so character 20 falls inside the
    // ciphertext. Swapping between A and B always changes it.
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
    // The explicit length keeps all 7 bytes, including the two that are not valid UTF-8.
    auto nonUtf8 = DevUUIDManager::sealAlias(std::string("\xff\xfe host", 7), dev);
    ASSERT_TRUE(nonUtf8);
    struct Case {
        std::string sealed;
        CryptoError error;
    } cases[] = {
        {"not base64!", CryptoError::decryptionFailed},
        {"AAECAwQFBgcICQoLmOow/d3WMBaemYwrcneZYzLTuP8oB2naCvWj02Bkctel\n", CryptoError::decryptionFailed},
        {"AAECAwQFBgcICQoLmOow", CryptoError::incorrectParameterSize},  // 15 bytes
        {"", CryptoError::incorrectParameterSize},
        {tampered, CryptoError::authenticationFailed},
        {kSealedForMachine, CryptoError::authenticationFailed},  // sealed on another machine
        {*nonUtf8, CryptoError::decryptionFailed},
    };
    for (const auto& c : cases) {
        auto result = DevUUIDManager::openAlias(c.sealed, dev);
        ASSERT_TRUE(std::holds_alternative<CryptoError>(result)) << c.sealed;
        EXPECT_EQ(std::get<CryptoError>(result), c.error) << c.sealed;
    }
}

// The sealed value must not contain the alias text itself.
TEST(ServerAlias, StoresBothKeysAndReadsBackOnlyTheSealedOne) {
    Machine m;
    m.machineId(kMachineId);
    m.manager().storeServerAlias(kAlias);
    EXPECT_EQ(m.defaults->stringValue("rawServerAlias"), kAlias);
    auto sealed = m.defaults->stringValue("ServerAlias");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find(kAlias), std::string::npos);
    EXPECT_EQ(m.manager().loadServerAlias(), kAlias);

    // The plain copy is never read back.
    m.defaults->remove("ServerAlias");
    EXPECT_EQ(m.manager().loadServerAlias(), std::nullopt);
}

// In turn: not base64, 6 bytes only, sealed under the fallback identifier while this machine has a
// machine id, and a non-string value. Each time a plain copy is present and still must not be
// used.
TEST(ServerAlias, UnreadableStoredValuesGiveNoAlias) {
    Machine m;
    m.machineId(kMachineId);
    for (DefaultsValue v : {DefaultsValue(std::string("%%%")), DefaultsValue(std::string("AAECAwQF")),
                            DefaultsValue(std::string(kSealedForFallback)), DefaultsValue(std::int64_t{7})}) {
        m.defaults->set("ServerAlias", v);
        m.defaults->set("rawServerAlias", std::string(kAlias));
        EXPECT_EQ(m.manager().loadServerAlias(), std::nullopt);
    }
}

// b's identifier comes from firmware and a's from the machine id, so a's sealed value does not
// open on b.
TEST(ServerAlias, AnotherMachineCannotReadIt) {
    Machine a, b;
    a.machineId(kMachineId);
    b.dmi("4c4c4544-0051-3010-8057-b4c04f4b4d32\n");
    a.manager().storeServerAlias(kAlias);
    b.defaults->set("ServerAlias", *a.defaults->stringValue("ServerAlias"));
    EXPECT_EQ(b.manager().loadServerAlias(), std::nullopt);
}

// The fallback identifier still seals and opens, so even the reference value sealed under it loads
// here.
TEST(ServerAlias, MachineWithoutPlatformUuidStillKeepsTheAlias) {
    Machine m;  // neither source exists
    ASSERT_EQ(m.manager().devUUID(), "devID_not_available");
    m.manager().storeServerAlias("other.example");
    EXPECT_EQ(m.manager().loadServerAlias(), "other.example");
    m.defaults->set("ServerAlias", std::string(kSealedForFallback));
    EXPECT_EQ(m.manager().loadServerAlias(), kAlias);
}

// With no defaults store, storing does nothing and loading yields nothing.
TEST(ServerAlias, WithoutDefaultsNothingHappens) {
    DevUUIDManager manager(nullptr, DevUUIDManager::Sources{"/nonexistent/a", "/nonexistent/b"});
    manager.storeServerAlias(kAlias);
    EXPECT_EQ(manager.loadServerAlias(), std::nullopt);
}

// Padding is required and must be exact, unused trailing bits must be zero (as in "aGVsbG9=" and
// "aGVsbB=="), and whitespace or padding mid-string is rejected. Round trips cover every tail
// length and raw NUL and 0xff bytes.
TEST(Base64, StrictDecoding) {
    EXPECT_EQ(decodeBase64Strict("aGVsbG8="), "hello");
    EXPECT_EQ(decodeBase64Strict("aGVsbA=="), "hell");
    EXPECT_EQ(decodeBase64Strict("aGVs"), "hel");
    EXPECT_EQ(decodeBase64Strict(""), "");
    for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGVsbB==", "aG=sbG8=", "aGVs\nbG8=", "aGVsbG8==", "====", "a==="})
        EXPECT_EQ(decodeBase64Strict(bad), std::nullopt) << bad;
    for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(decodeBase64Strict(encodeBase64(s)), s);
}

}  // namespace
}  // namespace quilvex

/*
 * Tests the keychain layer against an in-memory secret store that records each operation and can
 * be set to fail. Storing config text adds an item with a label, a random per-item account, a
 * service derived from the bundle identifier and an access group, and returns a persistent
 * reference. That reference then serves load, existence checks and removal. A replacement adds the
 * new item before removing the old one, so a failed add leaves the old item readable. Removing
 * everything lists the service's items and skips the references given to keep.
 */
#include "tunnel-config/keychain/Keychain.h"

#include "fakes/MemorySecretStore.h"
#include "fakes/TestPlatform.h"
#include "tunnel-config/keychain/Utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace quilvex {
namespace {

using testing::MemorySecretStore;
using ::testing::MatchesRegex;

// Builds a reference from text, for references the store never issued.
PersistentRef refOf(const std::string& s) { return PersistentRef(s.begin(), s.end()); }

// ops() gives just the operation names in call order, for checking sequences.
struct KeychainFixture : ::testing::Test {
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<RandomSource> random = SystemRandom::shared();
    Keychain keychain{store, std::string("com.dravenholt.quilvex"), std::string("group.com.dravenholt.quilvex"),
                      random};

    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : store->calls()) out.push_back(c.op);
        return out;
    }
};

TEST_F(KeychainFixture, StoresTheItemWithItsAttributes) {
    auto ref = keychain.storeConfig("[Interface]\n", "quilvex");
    ASSERT_TRUE(ref);
    auto item = store->item(*ref);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "Quilvex Tunnel: quilvex");
    // The name, then an uppercase random UUID: 4 as the version digit, 8 to B as the variant
    // digit. It is drawn anew each time, so equal names get different accounts.
    EXPECT_THAT(item->account, MatchesRegex("quilvex: [0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_EQ(item->description, "tunnel config");
    EXPECT_EQ(item->service, "com.dravenholt.quilvex");
    EXPECT_EQ(item->accessGroup, "group.com.dravenholt.quilvex");
    EXPECT_EQ(item->secret, "[Interface]\n");
    EXPECT_EQ(keychain.loadConfig(*ref), "[Interface]\n");
}

TEST_F(KeychainFixture, SameNameGetsDifferentAccounts) {
    auto a = keychain.storeConfig("a", "quilvex");
    auto b = keychain.storeConfig("b", "quilvex");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_NE(store->item(*a)->account, store->item(*b)->account);
}

// Only one trailing ".packetTunnelSE" is removed. The same word elsewhere is kept, and a bundle
// that is only the suffix gives an empty service.
TEST(KeychainService, ProviderSuffixIsRemoved) {
    struct Case {
        std::string bundle, service;
    } cases[] = {
        {"com.dravenholt.quilvex", "com.dravenholt.quilvex"},
        {"com.dravenholt.quilvex.packetTunnelSE", "com.dravenholt.quilvex"},
        {"com.dravenholt.quilvex.packetTunnelSE.packetTunnelSE", "com.dravenholt.quilvex.packetTunnelSE"},
        {"com.dravenholt.quilvex.packetTunnelSE.helper", "com.dravenholt.quilvex.packetTunnelSE.helper"},
        {".packetTunnelSE", ""},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<MemorySecretStore>();
        Keychain keychain(store, c.bundle, std::string("group.x"), SystemRandom::shared());
        auto ref = keychain.storeConfig("text", "t");
        ASSERT_TRUE(ref) << c.bundle;
        EXPECT_EQ(store->item(*ref)->service, c.service) << c.bundle;
    }
}

TEST(KeychainPlatform, TakesBundleAndGroupFromThePlatform) {
    testing::TestPlatform tp({{"CFBundleIdentifier", "com.dravenholt.quilvex.packetTunnelSE"},
                              {kAppGroupIdKey, "group.test"}});
    auto store = std::make_shared<MemorySecretStore>();
    Keychain keychain(store, tp.platform);
    auto ref = keychain.storeConfig("text", "t");
    ASSERT_TRUE(ref);
    EXPECT_EQ(store->item(*ref)->service, "com.dravenholt.quilvex");
    EXPECT_EQ(store->item(*ref)->accessGroup, "group.test");
}

// With either value missing, storing yields nothing and the store is never called.
TEST(KeychainPlatform, NothingIsStoredWithoutAppGroupOrBundleIdentifier) {
    for (const auto& info : std::vector<std::map<std::string, std::string>>{
             {{"CFBundleIdentifier", "com.dravenholt.quilvex"}}, {{kAppGroupIdKey, "group.test"}}}) {
        testing::TestPlatform tp(info);
        auto store = std::make_shared<MemorySecretStore>();
        Keychain keychain(store, tp.platform);
        EXPECT_EQ(keychain.storeConfig("text", "t"), std::nullopt);
        EXPECT_TRUE(store->calls().empty());
    }
}

// calls[0] is the add of the first item. The new item is added before the old is removed, so the
// old stays until the new one exists.
TEST_F(KeychainFixture, ReplacementAddsFirstAndDeletesTheOldItemAfterwards) {
    auto old = keychain.storeConfig("old", "quilvex");
    ASSERT_TRUE(old);
    auto fresh = keychain.storeConfig("new", "quilvex", old);
    ASSERT_TRUE(fresh);
    auto calls = store->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].op, "add");
    EXPECT_EQ(calls[1].ref, *fresh);
    EXPECT_EQ(calls[2].op, "remove");
    EXPECT_EQ(calls[2].ref, *old);
    EXPECT_FALSE(store->item(*old));
    EXPECT_EQ(keychain.loadConfig(*fresh), "new");
}

// Both failure and itemNotFound from add count as failure. No remove follows, so only adds are
// recorded.
TEST_F(KeychainFixture, FailedAddKeepsTheOldItem) {
    auto old = keychain.storeConfig("old", "quilvex");
    ASSERT_TRUE(old);
    for (auto status : {SecretStatus::failure, SecretStatus::itemNotFound}) {
        store->addStatus = status;
        EXPECT_EQ(keychain.storeConfig("new", "quilvex", old), std::nullopt);
    }
    store->addStatus.reset();
    EXPECT_EQ(ops(), (std::vector<std::string>{"add", "add", "add"}));
    EXPECT_EQ(keychain.loadConfig(*old), "old");
}

// An add that reports success but returns no reference is treated as a failure.
TEST_F(KeychainFixture, SuccessWithoutReferenceIsNoResultAndKeepsTheOldItem) {
    auto old = keychain.storeConfig("old", "quilvex");
    store->addReturnsNoReference = true;
    EXPECT_EQ(keychain.storeConfig("new", "quilvex", old), std::nullopt);
    EXPECT_EQ(keychain.loadConfig(*old), "old");
}

// "\xc3\x28" is a lead byte followed by a non-continuation byte, so the item is invalid UTF-8 and
// loads as nothing. A failing read also yields nothing.
TEST_F(KeychainFixture, LoadYieldsNothingForMissingUnreadableOrNonUtf8Items) {
    EXPECT_EQ(keychain.loadConfig(refOf("nope")), std::nullopt);
    auto bad = store->insert({"l", "a", "d", "com.dravenholt.quilvex", "g", std::string("\xc3\x28", 2)});
    EXPECT_EQ(keychain.loadConfig(bad), std::nullopt);
    auto good = keychain.storeConfig("caf\xc3\xa9", "t");
    EXPECT_EQ(keychain.loadConfig(*good), "caf\xc3\xa9");
    store->secretStatus = SecretStatus::failure;
    EXPECT_EQ(keychain.loadConfig(*good), std::nullopt);
}

// Only itemNotFound means absent; any other failed lookup still counts as present.
TEST_F(KeychainFixture, HasConfigIsFalseOnlyForItemNotFound) {
    auto ref = keychain.storeConfig("x", "t");
    EXPECT_TRUE(keychain.hasConfig(*ref));
    EXPECT_FALSE(keychain.hasConfig(refOf("gone")));
    for (auto [status, expected] : {std::pair{SecretStatus::success, true}, std::pair{SecretStatus::failure, true},
                                    std::pair{SecretStatus::itemNotFound, false}}) {
        store->existsStatus = status;
        EXPECT_EQ(keychain.hasConfig(*ref), expected);
    }
}

// Neither a failed removal nor removing an item already gone has any visible effect on the caller.
TEST_F(KeychainFixture, RemoveIgnoresFailures) {
    auto ref = keychain.storeConfig("x", "t");
    store->removeStatus = SecretStatus::failure;
    keychain.removeConfig(*ref);
    store->removeStatus.reset();
    keychain.removeConfig(*ref);
    keychain.removeConfig(*ref);  // already gone: still fine
    EXPECT_FALSE(store->item(*ref));
}

// Items of another service are never touched, and a kept reference the store does not know is
// harmless.
TEST_F(KeychainFixture, RemoveAllKeepsTheGivenItemsAndOtherApplications) {
    auto keep1 = keychain.storeConfig("1", "a");
    auto drop1 = keychain.storeConfig("2", "b");
    auto keep2 = keychain.storeConfig("3", "c");
    auto drop2 = keychain.storeConfig("4", "d");
    auto foreign = store->insert({"l", "a", "d", "org.other.app", "g", "secret"});
    keychain.removeAllConfigs({*keep1, *keep2, refOf("unknown")});
    auto items = store->items();
    EXPECT_EQ(items.size(), 3u);
    EXPECT_TRUE(items.count(*keep1) && items.count(*keep2) && items.count(foreign));
}

// A failed removal does not stop the loop: all three items get a remove call. When the listing
// itself fails, no removal is tried.
TEST_F(KeychainFixture, RemoveAllGoesOnAfterAFailure) {
    keychain.storeConfig("1", "a");
    keychain.storeConfig("2", "b");
    keychain.storeConfig("3", "c");
    store->removeStatus = SecretStatus::failure;
    keychain.removeAllConfigs({});
    auto calls = store->calls();
    auto removes = std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == "remove"; });
    EXPECT_EQ(removes, 3);
    store->removeStatus.reset();
    store->referencesStatus = SecretStatus::failure;
    keychain.removeAllConfigs({});  // the listing failed: nothing is touched
    EXPECT_EQ(store->items().size(), 3u);
}

// Accepts up to U+10FFFF (f4 8f bf bf). Rejects stray continuation bytes, overlong forms,
// surrogates, code points past U+10FFFF, truncated sequences and the byte 0xff.
TEST(Utf8, Validation) {
    for (std::string ok : {"", "abc", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"})
        EXPECT_TRUE(isValidUtf8(ok)) << ok;
    for (std::string bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
                            "\xe2\x82", "\xff"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

}  // namespace
}  // namespace quilvex

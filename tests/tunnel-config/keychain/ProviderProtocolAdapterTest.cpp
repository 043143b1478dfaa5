/*
 * Tests ProviderProtocolAdapter over an in-memory secret store: building protocols whose
 * configuration text goes into a store item while the protocol keeps only a UID, reading
 * configurations back with a fallback to the legacy "WgQuickConfig" text, migrating that text into
 * the store, and deriving the server address from peer endpoints. The memory store records each
 * call and lets a test force the status of add, secret or exists, so failure paths can be driven
 * without a real Secret Service.
 */
#include "tunnel-config/keychain/ProviderProtocolAdapter.h"

#include "TestConfigs.h"
#include "fakes/MemorySecretStore.h"
#include "tunnel-config/text/ConfigText.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quilvex {
namespace {

using testing::MemorySecretStore;
using testing::PeerSpec;
using testing::configTextWith;
using testing::sampleConfigText;

// A fixed UID handed to the adapter keeps the expected provider configuration deterministic;
// AdapterUid covers the default.
constexpr std::uint32_t kUid = 1000;

struct AdapterFixture : ::testing::Test {
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    // The protocol's provider bundle identifier is this bundle with ".packetTunnelSE" appended, as
    // the first test checks.
    ProviderProtocolAdapter adapter{
        Keychain(store, std::string("com.dravenholt.quilvex"), std::string("group.com.dravenholt.quilvex"),
                 SystemRandom::shared()),
        kUid};

    // The UID is held as a 64-bit integer value; a value of another alternative type would not
    // compare equal.
    static ProviderConfiguration uidOnly() { return {{"UID", std::int64_t{kUid}}}; }

    // Spelled out, not through the constant: configurations that old versions stored carry
    // exactly this key, so renaming it would strand them.
    ProviderProtocol legacyProtocol(const std::string& text) const {
        ProviderProtocol p;
        p.providerBundleIdentifier = "com.dravenholt.quilvex.packetTunnelSE";
        p.providerConfiguration = {{"WgQuickConfig", text}};
        // A server address is set so tests can tell whether migration rewrites it.
        p.serverAddress = "vpn.example:51820";
        return p;
    }
};

TEST_F(AdapterFixture, MakesTheProtocolAndStoresTheTextOutsideIt) {
    const std::string text = sampleConfigText("vpn.example:51820");
    auto config = parseConfigText(text, "quilvex");
    // The protocol carries only the UID; the text lives in the store item the password reference
    // names.
    auto protocol = adapter.makeProviderProtocol(config);
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->providerBundleIdentifier, "com.dravenholt.quilvex.packetTunnelSE");
    EXPECT_EQ(protocol->providerConfiguration, uidOnly());
    EXPECT_EQ(protocol->serverAddress, "vpn.example:51820");
    ASSERT_TRUE(protocol->passwordReference);
    auto item = store->item(*protocol->passwordReference);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "Quilvex Tunnel: quilvex");
    // The item holds the configuration serialised again by configText, not necessarily the input
    // text.
    EXPECT_EQ(item->secret, configText(config));
    EXPECT_EQ(adapter.configurationFromProtocol(*protocol, "quilvex"), config);
}

TEST_F(AdapterFixture, ConfigurationWithoutNameGivesNoProtocolAndNoItem) {
    auto config = parseConfigText(sampleConfigText());
    // A configuration parsed without a name is refused before the store is touched, so no call is
    // recorded.
    EXPECT_EQ(adapter.makeProviderProtocol(config), std::nullopt);
    EXPECT_TRUE(store->calls().empty());
}

TEST_F(AdapterFixture, FailedStoreGivesNoProtocol) {
    store->addStatus = SecretStatus::failure;
    EXPECT_EQ(adapter.makeProviderProtocol(parseConfigText(sampleConfigText(), "quilvex")), std::nullopt);
}

TEST_F(AdapterFixture, NewProtocolReplacesThePreviousItemAfterStoringItsOwn) {
    auto first = adapter.makeProviderProtocol(parseConfigText(sampleConfigText(), "quilvex"));
    ASSERT_TRUE(first);
    auto second = adapter.makeProviderProtocol(parseConfigText(sampleConfigText("b.example:1"), "quilvex"), &*first);
    ASSERT_TRUE(second);
    // The new item is added before the previous one is removed, so a failed add never leaves the
    // tunnel with no item.
    EXPECT_NE(first->passwordReference, second->passwordReference);
    EXPECT_FALSE(store->item(*first->passwordReference));
    EXPECT_EQ(store->items().size(), 1u);
    auto calls = store->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].op, "add");
    EXPECT_EQ(calls.back().op, "remove");

    // A failed store leaves the previous one alone.
    store->addStatus = SecretStatus::failure;
    // A failed add returns nothing and leaves the previous protocol's item in place.
    EXPECT_EQ(adapter.makeProviderProtocol(parseConfigText(sampleConfigText(), "quilvex"), &*second), std::nullopt);
    EXPECT_TRUE(store->item(*second->passwordReference));
}

TEST(ServerAddress, FromThePeersEndpoints) {
    struct Case {
        std::vector<PeerSpec> peers;
        std::string address;
    } cases[] = {
        {{PeerSpec{std::nullopt}, PeerSpec{"vpn.example:51820"}, PeerSpec{std::nullopt}}, "vpn.example:51820"},
        {{PeerSpec{"[2001:db8::1]:51820"}}, "[2001:db8::1]:51820"},
        {{PeerSpec{"198.51.100.7:4500"}, PeerSpec{"vpn.example:51820"}}, "Multiple endpoints"},
        {{PeerSpec{std::nullopt}, PeerSpec{std::nullopt}}, "Unspecified"},
        {{}, "Unspecified"},
    };
    // Peers without an endpoint are ignored; one endpoint is used as given, two different ones
    // give "Multiple endpoints", and none gives "Unspecified".
    for (const auto& c : cases) {
        auto config = parseConfigText(configTextWith(PrivateKey::generate(), c.peers), "t");
        EXPECT_EQ(ProviderProtocolAdapter::serverAddress(config), c.address);
    }
}

TEST_F(AdapterFixture, ConfigurationComesFromTheItemThenTheLegacyText) {
    const std::string stored = sampleConfigText("stored.example:1");
    const std::string legacy = sampleConfigText("legacy.example:2");
    // Each call gives a protocol holding both the legacy text and a fresh item with a different
    // endpoint, so the result shows which source was used.
    auto withItem = [&] {
        auto p = legacyProtocol(legacy);
        p.passwordReference = store->insert({"l", "a", "d", "s", "g", stored});
        return p;
    };

    // The item wins over the legacy text.
    EXPECT_EQ(adapter.configurationFromProtocol(withItem(), "q"), parseConfigText(stored, "q"));

    // The item was deleted outside the application: the legacy text still gives the configuration.
    auto p = withItem();
    // Erasing the item directly stands for a deletion made outside the application.
    store->erase(*p.passwordReference);
    EXPECT_EQ(adapter.configurationFromProtocol(p, "q"), parseConfigText(legacy, "q"));
    // ... and without a legacy text there is none.
    p.providerConfiguration = uidOnly();
    EXPECT_EQ(adapter.configurationFromProtocol(p, "q"), std::nullopt);

    // A store that cannot answer falls back to the legacy text as well.
    p = withItem();
    // Forces a failed read; the status is reset afterwards so later steps read the store normally.
    store->secretStatus = SecretStatus::failure;
    EXPECT_EQ(adapter.configurationFromProtocol(p, "q"), parseConfigText(legacy, "q"));
    store->secretStatus.reset();

    // An item that does not parse yields none, without falling back.
    p = legacyProtocol(legacy);
    // A present item that fails to parse yields nothing, even though the legacy text would parse.
    p.passwordReference = store->insert({"l", "a", "d", "s", "g", "[Interface]\nBogus = 1\n"});
    EXPECT_EQ(adapter.configurationFromProtocol(p, "q"), std::nullopt);

    // A legacy text that does not parse, or a legacy value of another type, yields none.
    EXPECT_EQ(adapter.configurationFromProtocol(legacyProtocol("nonsense"), "q"), std::nullopt);
    ProviderProtocol wrongType;
    // The legacy key holding an integer instead of a string is treated as no text.
    wrongType.providerConfiguration = {{"WgQuickConfig", std::int64_t{1}}};
    EXPECT_EQ(adapter.configurationFromProtocol(wrongType, "q"), std::nullopt);
    EXPECT_EQ(adapter.configurationFromProtocol(ProviderProtocol{}, "q"), std::nullopt);
}

TEST_F(AdapterFixture, MigratesLegacyTextIntoTheSecretStore) {
    const std::string legacy = sampleConfigText();
    auto p = legacyProtocol(legacy);
    // Migration stores the legacy text, leaves only the UID in the configuration and returns true
    // because the protocol changed.
    EXPECT_TRUE(adapter.migrateStoredConfiguration(p, "quilvex"));
    EXPECT_EQ(p.providerConfiguration, uidOnly());
    ASSERT_TRUE(p.passwordReference);
    auto item = store->item(*p.passwordReference);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->secret, legacy);
    EXPECT_EQ(item->label, "Quilvex Tunnel: quilvex");
    EXPECT_EQ(p.serverAddress, "vpn.example:51820");
    // Once migrated, nothing more to do.
    EXPECT_FALSE(adapter.migrateStoredConfiguration(p, "quilvex"));
    EXPECT_EQ(adapter.configurationFromProtocol(p, "quilvex"), parseConfigText(legacy, "quilvex"));
}

TEST_F(AdapterFixture, LegacyTextWithAStoredItemIsDroppedWithoutANewItem) {
    auto p = legacyProtocol(sampleConfigText());
    auto ref = store->insert({"l", "a", "d", "s", "g", sampleConfigText()});
    p.passwordReference = ref;
    EXPECT_TRUE(adapter.migrateStoredConfiguration(p, "quilvex"));
    EXPECT_EQ(p.providerConfiguration, uidOnly());
    // The existing item is trusted as the stored copy: the reference is kept and no second item is
    // added.
    EXPECT_EQ(p.passwordReference, ref);
    EXPECT_EQ(store->items().size(), 1u);
}

TEST_F(AdapterFixture, LegacyTextIsNeverDroppedBeforeItIsStored) {
    const std::string legacy = sampleConfigText();

    // The referenced item is gone: the legacy text is stored anew rather than lost.
    auto p = legacyProtocol(legacy);
    auto dead = store->insert({"l", "a", "d", "s", "g", "x"});
    store->erase(dead);
    p.passwordReference = dead;
    // The dead reference is replaced by a new item holding the legacy text.
    EXPECT_TRUE(adapter.migrateStoredConfiguration(p, "quilvex"));
    ASSERT_TRUE(p.passwordReference);
    EXPECT_NE(*p.passwordReference, dead);
    EXPECT_EQ(store->item(*p.passwordReference)->secret, legacy);

    // The store refuses the item: the protocol stays as it was, to be tried again next time.
    store->addStatus = SecretStatus::failure;
    auto untouched = legacyProtocol(legacy);
    auto before = untouched;
    // A refused add returns false and leaves the protocol unchanged, legacy text included.
    EXPECT_FALSE(adapter.migrateStoredConfiguration(untouched, "quilvex"));
    EXPECT_EQ(untouched, before);
}

TEST_F(AdapterFixture, MigrationOfProtocolsWithoutLegacyText) {
    auto existing = store->insert({"l", "a", "d", "s", "g", "x"});
    auto gone = store->insert({"l", "a", "d", "s", "g", "x"});
    store->erase(gone);
    // The protocol changes only with a reference, no UID yet, and an item that exists or a store
    // that cannot answer; the configuration then becomes the UID alone (other keys dropped) and
    // the reference is kept.
    struct Case {
        const char* what;
        std::optional<PersistentRef> ref;
        ProviderConfiguration config;
        std::optional<SecretStatus> existsStatus;
        bool changed;
    } cases[] = {
        {"no reference", std::nullopt, {}, std::nullopt, false},
        {"already has UID", existing, {{"UID", std::int64_t{5}}}, std::nullopt, false},
        {"item exists", existing, {}, std::nullopt, true},
        {"item exists, other keys", existing, {{"Other", std::string("x")}}, std::nullopt, true},
        {"item gone", gone, {}, std::nullopt, false},
        {"store cannot answer", existing, {}, SecretStatus::failure, true},
    };
    for (const auto& c : cases) {
        // Set on every case so a forced status never carries over from the case before.
        store->existsStatus = c.existsStatus;
        ProviderProtocol p;
        p.passwordReference = c.ref;
        p.providerConfiguration = c.config;
        auto before = p;
        EXPECT_EQ(adapter.migrateStoredConfiguration(p, "quilvex"), c.changed) << c.what;
        if (c.changed) {
            EXPECT_EQ(p.providerConfiguration, uidOnly()) << c.what;
            EXPECT_EQ(p.passwordReference, c.ref) << c.what;
        } else {
            EXPECT_EQ(p, before) << c.what;
        }
    }
}

TEST(AdapterUid, DefaultsToTheCurrentUser) {
    auto store = std::make_shared<MemorySecretStore>();
    ProviderProtocolAdapter adapter(Keychain(store, std::string("b"), std::string("g"), SystemRandom::shared()));
    auto p = adapter.makeProviderProtocol(parseConfigText(sampleConfigText(), "t"));
    ASSERT_TRUE(p);
    // Without an explicit UID the adapter stores the calling process's real user ID.
    EXPECT_EQ(p->providerConfiguration.at("UID"), ProviderConfigurationValue(std::int64_t(::getuid())));
}

}  // namespace
}  // namespace quilvex

/*
 * Tests tunnel-name ordering and the TunnelsManager over the scripted fixture. The manager tests
 * cover adding and rejecting tunnels, pruning during load, moving legacy text into the secret
 * store, renaming, restarting on modification, on-demand changes, starting one tunnel at a time,
 * failure alerts taken from the last-error file, following outside changes, and silence once the
 * manager is destroyed. Each test loads, acts, drains the queues and then checks some of the
 * following: the name list, the delegate events, the layer's stored records and sessions, and the
 * number of items in the secret store.
 */
#include "tunnel-management/NameOrder.h"
#include "tunnel-management/ProviderContract.h"
#include "TunnelFixture.h"
#include "platform/Files.h"

#include <unistd.h>

namespace quilvex::testing {
namespace {

using Kind = TunnelsManagerError::Kind;

// Covers numeric runs ("a9" before "a10", "x007" equal to "x7"), case, diacritics ("é" equal to
// "e"), full-width letters, and the empty string. In "zeta" against "Ölfeld" the umlaut is
// ignored, so the comparison is z against o and the result is 1.
TEST(NameOrder, CaseNumericDiacriticAndWidthInsensitive) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"a9", "a10", -1},      {"a", "B", -1},         {"B", "c", -1},        {"abc", "ABC", 0},
        {"é", "e", 0},          {"Ångström", "angstrom", 0}, {"ＡＢＣ", "abc", 0},  {"x007", "x7", 0},
        {"x2y", "x10a", -1},    {"", "a", -1},          {"a1b2", "a1b10", -1}, {"zeta", "Ölfeld", 1},
    };
    for (const auto& c : cases) {
        int r = compareTunnelNames(c.a, c.b);
        // (r > 0) - (r < 0) reduces any result to -1, 0 or 1. Comparing the reversed pair must
        // give the negation, which checks that the order is antisymmetric.
        EXPECT_EQ((r > 0) - (r < 0), c.expected) << c.a << " vs " << c.b;
        int back = compareTunnelNames(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
    }
}

class TunnelsManagerTest : public TunnelFixture {};

// Each event is the insertion index at that moment. a10 goes to 0, c goes after it to 1, a9 goes
// before a10 to 0, and B lands between a10 and c at 2. There is one secret item per tunnel.
TEST_F(TunnelsManagerTest, AddKeepsTheListSortedAndTellsTheListDelegate) {
    load();
    add("a10");
    add("c");
    add("a9");
    add("B");
    EXPECT_EQ(names(), (std::vector<std::string>{"a9", "a10", "B", "c"}));
    EXPECT_EQ(delegates->events, (std::vector<std::string>{"add 0", "add 1", "add 0", "add 2"}));
    EXPECT_EQ(store->items().size(), 4u);
}

TEST_F(TunnelsManagerTest, AddRejectsEmptyAndDuplicateNamesWithoutSaving) {
    load();
    add("home");
    // The save count is taken after "home" is added, so only saves made by the rejected adds would
    // change it.
    int saves = vpn->saves;
    struct Case {
        std::optional<std::string> name;
        Kind expected;
    } cases[] = {{std::nullopt, Kind::tunnelNameEmpty}, {"", Kind::tunnelNameEmpty}, {"home", Kind::tunnelAlreadyExistsWithThatName}};
    for (const auto& c : cases) {
        auto config = configNamed("x");
        config.setName(c.name);
        std::optional<TunnelsManager::AddResult> result;
        manager->addTunnel(config, {}, [&](TunnelsManager::AddResult r) { result = r; });
        tp.queues->runUntilIdle();
        ASSERT_TRUE(result);
        auto* e = std::get_if<TunnelsManagerError>(&*result);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, c.expected);
    }
    EXPECT_EQ(vpn->saves, saves);
    EXPECT_EQ(store->items().size(), 1u);
}

// saveErrors holds errors for the layer's coming saves. The secret written before the failed save
// must be removed again, leaving the store empty and the list unchanged.
TEST_F(TunnelsManagerTest, FailedSaveOnAddLeavesNoSecretStoreItem) {
    load();
    vpn->saveErrors.push_back(vpnError(VpnErrorCode::configurationReadWriteFailed));
    std::optional<TunnelsManager::AddResult> result;
    manager->addTunnel(configNamed("x"), {}, [&](TunnelsManager::AddResult r) { result = r; });
    tp.queues->runUntilIdle();
    auto* e = std::get_if<TunnelsManagerError>(&*result);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (TunnelsManagerError{Kind::systemErrorOnAddTunnel, vpnError(VpnErrorCode::configurationReadWriteFailed)}));
    EXPECT_TRUE(store->items().empty());
    EXPECT_TRUE(manager->tunnels().empty());
}

// With the secret write failing, the layer is never asked to save, which shows that the secret is
// stored before the configuration.
TEST_F(TunnelsManagerTest, SecretStoreFailureOnAddSavesNothing) {
    load();
    store->addStatus = SecretStatus::failure;
    std::optional<TunnelsManager::AddResult> result;
    manager->addTunnel(configNamed("x"), {}, [&](TunnelsManager::AddResult r) { result = r; });
    tp.queues->runUntilIdle();
    auto* e = std::get_if<TunnelsManagerError>(&*result);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::systemErrorOnAddTunnel);
    EXPECT_EQ(vpn->saves, 0);
}

TEST_F(TunnelsManagerTest, LoadFailureIsAListingError) {
    vpn->loadAllError = vpnError(VpnErrorCode::configurationReadWriteFailed);
    std::optional<TunnelsManager::LoadResult> result;
    TunnelsManager::load(env, [&](TunnelsManager::LoadResult r) { result = r; });
    tp.queues->runUntilIdle();
    auto* e = std::get_if<TunnelsManagerError>(&*result);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::systemErrorOnListingTunnels);
}

// makeProtocol stores a secret and a reference to it, erases the item when withItem is false, and
// tags the record with a user id when one is given. Only "mine-gone" and "no-ref" are removed from
// the layer. The foreign-user record is kept even though its item is gone, and so is the record
// with no protocol. The one item left belongs to "mine"; the stray item and the no-ref item are
// pruned.
TEST_F(TunnelsManagerTest, LoadDropsOrphansAndPrunesTheSecretStore) {
    Keychain keychain(store, tp.platform);
    auto makeProtocol = [&](std::optional<std::int64_t> uid, bool withItem) {
        ProviderProtocol p;
        p.providerBundleIdentifier = "com.dravenholt.quilvex.packetTunnelSE";
        p.passwordReference = keychain.storeConfig(configTextFor(), "t");
        if (!withItem) store->erase(*p.passwordReference);
        if (uid) p.providerConfiguration[kProviderConfigurationUidKey] = *uid;
        return p;
    };
    // The process's own user id; me + 1 serves as some other user's id.
    const std::int64_t me = ::getuid();
    vpn->insert({"", "mine", true, false, std::nullopt, makeProtocol(me, true)});
    vpn->insert({"", "mine-gone", true, false, std::nullopt, makeProtocol(me, false)});
    vpn->insert({"", "foreign", true, false, std::nullopt, makeProtocol(me + 1, false)});
    ProviderProtocol noRef = makeProtocol(me, true);
    noRef.passwordReference.reset();
    vpn->insert({"", "no-ref", true, false, std::nullopt, noRef});
    vpn->insert({"", "no-protocol", true, false, std::nullopt, std::nullopt});
    keychain.storeConfig(configTextFor(), "stray");
    load();
    EXPECT_EQ(names(), (std::vector<std::string>{"foreign", "mine", "no-protocol"}));
    EXPECT_EQ(vpn->removed.size(), 2u);
    // The kept tunnels' items stay, the stray and the no-reference ones go.
    EXPECT_EQ(store->items().size(), 1u);
}

// When a configuration cannot be decoded, no unreferenced item is pruned, since the unread
// configuration could be the one that refers to it.
TEST_F(TunnelsManagerTest, AConfigurationThatCannotBeReadKeepsEverySecret) {
    Keychain keychain(store, tp.platform);
    // Referenced only by a configuration file the layer could not decode.
    keychain.storeConfig(configTextFor(), "unreadable");
    vpn->unreadableConfigurations = true;
    load();
    EXPECT_EQ(store->items().size(), 1u);
}

// insert returns the record's identifier. After loading, that record holds a secret reference and
// no longer carries the legacy text key.
TEST_F(TunnelsManagerTest, LoadMovesALegacyTextIntoTheSecretStore) {
    ProviderProtocol legacy;
    legacy.providerBundleIdentifier = "com.dravenholt.quilvex.packetTunnelSE";
    legacy.providerConfiguration[kProviderConfigurationLegacyTextKey] = configTextFor();
    auto id = vpn->insert({"", "old", true, false, std::nullopt, legacy});
    load();
    ASSERT_EQ(names(), (std::vector<std::string>{"old"}));
    const auto& saved = vpn->stored.at(id).protocol;
    ASSERT_TRUE(saved && saved->passwordReference);
    EXPECT_FALSE(saved->providerConfiguration.count(kProviderConfigurationLegacyTextKey));
    EXPECT_EQ(store->items().size(), 1u);
}

TEST_F(TunnelsManagerTest, RenameToAnExistingNameFailsAndKeepsTheName) {
    load();
    auto a = add("a");
    add("b");
    std::optional<TunnelsManagerError> error;
    // Renaming "a" to the existing name "b" must leave both the container's name and the layer's
    // stored description as "a".
    manager->modifyTunnel(a, configNamed("b"), {}, false, [&](auto e) { error = e; });
    tp.queues->runUntilIdle();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::tunnelAlreadyExistsWithThatName);
    EXPECT_EQ(a->name(), "a");
    EXPECT_EQ(vpn->stored.at(a->tunnelProvider()->identifier()).localizedDescription, "a");
}

TEST_F(TunnelsManagerTest, RenameMovesTheTunnel) {
    load();
    auto a = add("a");
    add("m");
    delegates->events.clear();
    // The error starts out set, so an empty value afterwards proves the completion ran and
    // reported success.
    std::optional<TunnelsManagerError> error{TunnelsManagerError{Kind::tunnelNameEmpty, std::nullopt}};
    manager->modifyTunnel(a, configNamed("z"), {}, false, [&](auto e) { error = e; });
    tp.queues->runUntilIdle();
    EXPECT_FALSE(error);
    EXPECT_EQ(names(), (std::vector<std::string>{"m", "z"}));
    // Renaming a to z moves it from index 0 to 1, and the modification is then reported at its new
    // index.
    EXPECT_EQ(delegates->events, (std::vector<std::string>{"move 0 1", "modify 1"}));
}

TEST_F(TunnelsManagerTest, ModifyingAnActiveTunnelRestartsItOnlyWhenTheConfigurationChanged) {
    load();
    auto t = add("q");
    auto config = *manager->storedConfiguration(*t);
    manager->startActivation(t);
    setStatus(t, VpnStatus::connected);
    // The session reference is kept across the calls below, so its stop and start counts reflect
    // everything that happens later.
    auto& session = vpn->session(t->tunnelProvider()->identifier());

    // Saving an identical configuration leaves the running tunnel alone: no stop, still active.
    manager->modifyTunnel(t, config, {}, false, [](auto) {});
    tp.queues->runUntilIdle();
    EXPECT_EQ(t->status(), TunnelStatus::active);
    EXPECT_EQ(session.stops, 0);

    // A changed endpoint stops the session and marks the tunnel restarting. Once the layer reports
    // disconnected, the manager starts it again, which makes two starts in all.
    manager->modifyTunnel(t, configNamed("q", "other.example:1"), {}, false, [](auto) {});
    tp.queues->runUntilIdle();
    EXPECT_EQ(t->status(), TunnelStatus::restarting);
    EXPECT_EQ(session.stops, 1);
    setStatus(t, VpnStatus::disconnected);
    EXPECT_EQ(t->status(), TunnelStatus::activating);
    EXPECT_EQ(session.starts.size(), 2u);
    // Only the new configuration's item is left.
    EXPECT_EQ(store->items().size(), 1u);
}

// The failed save must leave the name, the stored configuration, the provider's protocol and the
// secret as they were, and must leave no extra item behind.
TEST_F(TunnelsManagerTest, AModificationWhoseSaveFailsLosesNothing) {
    load();
    auto t = add("q");
    auto before = *manager->storedConfiguration(*t);
    auto storedBefore = vpn->stored.at(t->tunnelProvider()->identifier());
    vpn->saveErrors.push_back(vpnError(VpnErrorCode::configurationReadWriteFailed));
    std::optional<TunnelsManagerError> error;
    manager->modifyTunnel(t, configNamed("renamed", "other.example:1"), {}, false, [&](auto e) { error = e; });
    tp.queues->runUntilIdle();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, Kind::systemErrorOnModifyTunnel);
    // The tunnel, what is stored for it and its secret are as before; no new item is left.
    EXPECT_EQ(t->name(), "q");
    EXPECT_EQ(manager->storedConfiguration(*t), before);
    EXPECT_EQ(t->tunnelProvider()->protocolConfiguration, storedBefore.protocol);
    EXPECT_EQ(store->items().size(), 1u);
    // The next start finds the tunnel whole.
    manager.reset();
    tp.queues->runUntilIdle();
    load();
    EXPECT_EQ(names(), (std::vector<std::string>{"q"}));
    EXPECT_EQ(manager->storedConfiguration(*manager->tunnel(0)), before);
}

// The first half checks disableOnDemand and the second half checks a modification that switches
// on-demand on. In both, the manager is destroyed with work still queued, and the completion must
// stay uncalled.
TEST_F(TunnelsManagerTest, CompletionsOfAManagerThatIsGoneAreNotCalled) {
    ActivateOnDemandOption any{ActivateOnDemandOption::Kind::anyInterface, {}};
    load();
    auto t = add("q", any);
    // The flag is set directly on the provider, without any save to the layer.
    t->tunnelProvider()->onDemandEnabled = true;  // as the system would have it switched on
    bool called = false;
    manager->disableOnDemand(t, [&](auto) { called = true; });
    manager.reset();
    tp.queues->runUntilIdle();
    EXPECT_FALSE(called) << "switching on-demand off";

    load();
    t = manager->tunnel(0);
    // The reloaded tunnel has on-demand off, so the switch-off reached the layer even though its
    // completion was never called.
    ASSERT_FALSE(t->tunnelProvider()->onDemandEnabled);
    // Switching on-demand on reads the configuration back once it is saved.
    manager->modifyTunnel(t, *manager->storedConfiguration(*t), any, true, [&](auto) { called = true; });
    // runOne runs exactly one queued task, leaving the read-back's completion pending when the
    // manager is reset.
    ASSERT_TRUE(tp.queues->runOne());  // the save's completion; the read-back's is queued
    manager.reset();
    tp.queues->runUntilIdle();
    EXPECT_FALSE(called) << "a modification that switches on-demand on";
}

// On a connected tunnel, new on-demand rules are not applied at once. The tunnel is stopped first,
// and the rules are saved and the completion called only after the layer reports disconnected; the
// anyInterface option gives a single rule.
TEST_F(TunnelsManagerTest, OnDemandRulesOnAnActiveTunnelWaitUntilItIsDown) {
    load();
    auto t = add("q");
    manager->startActivation(t);
    setStatus(t, VpnStatus::connected);
    ActivateOnDemandOption any{ActivateOnDemandOption::Kind::anyInterface, {}};
    bool completed = false;
    manager->modifyTunnel(t, *manager->storedConfiguration(*t), any, false, [&](auto e) {
        EXPECT_FALSE(e);
        completed = true;
    });
    tp.queues->runUntilIdle();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(t->tunnelProvider()->onDemandRules);
    EXPECT_EQ(vpn->session(t->tunnelProvider()->identifier()).stops, 1);
    setStatus(t, VpnStatus::disconnected);
    EXPECT_TRUE(completed);
    const auto& stored = vpn->stored.at(t->tunnelProvider()->identifier());
    EXPECT_TRUE(stored.onDemandEnabled);
    EXPECT_EQ(stored.onDemandRules->size(), 1u);
    EXPECT_TRUE(t->isActivateOnDemandEnabled());
}

TEST_F(TunnelsManagerTest, StartingASecondTunnelWaitsForTheFirstToStop) {
    load();
    auto a = add("a");
    auto b = add("b");
    manager->startActivation(a);
    setStatus(a, VpnStatus::connected);
    // a has on-demand switched on: it is switched off before a is stopped.
    a->tunnelProvider()->onDemandEnabled = true;
    // Called after the flag was changed directly, so the container reflects on-demand being on
    // before b is started.
    a->syncOnDemandFlags();
    manager->startActivation(b);
    // b waits and is recorded as the busy tunnel while a is shut down. a's on-demand is saved as
    // off before a is stopped, and b starts only once a reports disconnected.
    EXPECT_EQ(b->status(), TunnelStatus::waiting);
    EXPECT_EQ(manager->busyTunnel(), b);
    tp.queues->runUntilIdle();
    EXPECT_FALSE(vpn->stored.at(a->tunnelProvider()->identifier()).onDemandEnabled);
    EXPECT_EQ(vpn->session(a->tunnelProvider()->identifier()).stops, 1);
    EXPECT_EQ(a->status(), TunnelStatus::deactivating);
    setStatus(a, VpnStatus::disconnected);
    EXPECT_EQ(a->status(), TunnelStatus::inactive);
    EXPECT_EQ(b->status(), TunnelStatus::activating);
    EXPECT_EQ(vpn->session(b->tunnelProvider()->identifier()).starts.size(), 1u);
}

TEST_F(TunnelsManagerTest, StartingATunnelThatIsNotInactiveIsRefused) {
    load();
    auto t = add("a");
    manager->startActivation(t);
    // The second start comes while the first attempt is still under way, so it is refused with
    // exactly one attempt error.
    manager->startActivation(t);
    ASSERT_EQ(delegates->attemptErrors.size(), 1u);
    EXPECT_EQ(delegates->attemptErrors[0].kind, ActivationAttemptError::Kind::tunnelNotInactive);
}

TEST_F(TunnelsManagerTest, OutcomeOfAnActivationReachesTheDelegate) {
    load();
    auto t = add("a");
    manager->startActivation(t);
    setStatus(t, VpnStatus::connected);
    EXPECT_EQ(delegates->events.back(), "succeeded a");
    EXPECT_FALSE(t->isAttemptingActivation());
    // A later drop is no activation failure.
    setStatus(t, VpnStatus::disconnected);
    EXPECT_EQ(delegates->events.back(), "succeeded a");
    EXPECT_EQ(t->status(), TunnelStatus::inactive);
}

// The file's first line is an attempt id and its second line a raw provider error. A matching id
// with a known value gives that error's alert, an unknown value gives the generic failure alert,
// and another attempt's id gives a failure with no alert.
TEST_F(TunnelsManagerTest, LastErrorFileDecidesTheFailureAlert) {
    load();
    auto t = add("a");
    const auto& container = *tp.platform.appGroupContainer;
    struct Case {
        const char* name;
        bool currentAttempt;
        std::string raw;
        std::optional<AlertText> expected;
    } cases[] = {
        {"dns failure", true, "dnsResolutionFailure", AlertText{"alertTunnelDNSFailureTitle", "alertTunnelDNSFailureMessage"}},
        {"unknown value", true, "newError",
         AlertText{"alertTunnelActivationFailureTitle", "alertTunnelActivationFailureMessage"}},
        {"other attempt", false, "dnsResolutionFailure", std::nullopt},
    };
    for (const auto& c : cases) {
        manager->startActivation(t);
        // startActivation sets the attempt id that a matching file must carry.
        std::string id = c.currentAttempt ? *t->activationAttemptId() : "00000000-0000-4000-8000-000000000000";
        ASSERT_TRUE(writeFileAtomically(container / provider::kLastErrorFileName, id + "\n" + c.raw + "\n"));
        setStatus(t, VpnStatus::disconnected);
        ASSERT_FALSE(delegates->failures.empty()) << c.name;
        EXPECT_EQ(delegates->failures.back().alert, c.expected) << c.name;
        // Each case ends inactive, so the next loop's startActivation is not refused.
        EXPECT_EQ(t->status(), TunnelStatus::inactive);
    }
}

TEST_F(TunnelsManagerTest, ConfigurationChangesElsewhereAreFollowed) {
    load();
    auto a = add("a");
    add("b");
    delegates->events.clear();
    // Another process removed "a" and added "c".
    vpn->stored.erase(a->tunnelProvider()->identifier());
    Keychain keychain(store, tp.platform);
    ProviderProtocol p;
    p.providerBundleIdentifier = "com.dravenholt.quilvex.packetTunnelSE";
    p.passwordReference = keychain.storeConfig(configTextFor(), "c");
    p.providerConfiguration[kProviderConfigurationUidKey] = std::int64_t(::getuid());
    // The new record carries this process's user id and a stored secret, like a tunnel this app
    // would save.
    vpn->insert({"", "c", true, false, std::nullopt, p});
    vpn->postConfigurationChange();
    tp.queues->runUntilIdle();
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
    // a was at index 0 when removed; c is sorted in after b, at index 1.
    EXPECT_EQ(delegates->events, (std::vector<std::string>{"remove 0", "add 1"}));
}

TEST_F(TunnelsManagerTest, NoCompletionOnceTheManagerIsGone) {
    load();
    bool called = false;
    manager->addTunnel(configNamed("x"), {}, [&](auto) { called = true; });
    // The manager is dropped before its add has completed, so the drained queue must not reach the
    // completion.
    manager.reset();
    tp.queues->runUntilIdle();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quilvex::testing

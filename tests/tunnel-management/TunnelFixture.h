/*
 * The fixture's members are built in declaration order, so the scripted VPN layer, secret store
 * and registration exist before the environment is assembled from them. Tests call load() first,
 * because add, setStatus and names all go through manager. Every helper drains the queues before
 * it returns, so completions and notifications have run by the time the test checks state. The
 * recording types turn each callback into a string or a stored value that tests compare as a
 * whole.
 */
#pragma once
// A tunnels manager over the scripted VPN layer, an in-memory secret store and manual time,
// with recording delegates.
#include "fakes/MemorySecretStore.h"
#include "fakes/ScriptedVpnService.h"
#include "fakes/TestPlatform.h"
#include "tunnel-config/keys/Keys.h"
#include "tunnel-config/text/ConfigText.h"
#include "tunnel-management/TunnelsManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilvex::testing {

// Each call generates fresh interface and peer keys, so two texts with the same endpoint still
// differ; only the endpoint can be chosen.
inline std::string configTextFor(const std::string& endpoint = "vpn.example:51820") {
    return "[Interface]\nPrivateKey = " + PrivateKey::generate().base64Text() +
           "\nAddress = 10.7.0.2/32\n\n[Peer]\nPublicKey = " + PrivateKey::generate().derivedPublicKey().base64Text() +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + endpoint + "\n";
}

inline TunnelConfiguration configNamed(const std::string& name, const std::string& endpoint = "vpn.example:51820") {
    return parseConfigText(configTextFor(endpoint), name);
}

// The completion is called synchronously with answer, and calls counts how often registration was
// asked for.
struct RecordingRegistration final : ProviderRegistration {
    std::string answer = "success";
    int calls = 0;
    void registerWithProvider(std::function<void(std::string)> completion) override {
        ++calls;
        completion(answer);
    }
};

// Events are kept as strings such as "add 2", "move 0 1" or "failed a", so a test can compare the
// whole sequence at once.
struct RecordingDelegates final : TunnelsManagerListDelegate, TunnelsManagerActivationDelegate {
    std::vector<std::string> events;
    std::vector<ActivationAttemptError> attemptErrors;
    std::vector<ActivationFailure> failures;
    void didAddTunnel(std::size_t i) override { events.push_back("add " + std::to_string(i)); }
    void didModifyTunnel(std::size_t i) override { events.push_back("modify " + std::to_string(i)); }
    void didMoveTunnel(std::size_t a, std::size_t b) override {
        events.push_back("move " + std::to_string(a) + " " + std::to_string(b));
    }
    void didRemoveTunnel(std::size_t i) override { events.push_back("remove " + std::to_string(i)); }
    void activationAttemptFailed(const std::shared_ptr<TunnelContainer>& t, const ActivationAttemptError& e) override {
        events.push_back("attemptFailed " + t->name());
        attemptErrors.push_back(e);
    }
    void activationSucceeded(const std::shared_ptr<TunnelContainer>& t) override { events.push_back("succeeded " + t->name()); }
    void activationFailed(const std::shared_ptr<TunnelContainer>& t, const ActivationFailure& f) override {
        events.push_back("failed " + t->name());
        failures.push_back(f);
    }
};

class TunnelFixture : public ::testing::Test {
protected:
    TestPlatform tp;
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ScriptedVpnService> vpn =
        std::make_shared<ScriptedVpnService>(tp.queues->main(), tp.platform.notifications);
    std::shared_ptr<RecordingRegistration> registration = std::make_shared<RecordingRegistration>();
    std::shared_ptr<RecordingDelegates> delegates = std::make_shared<RecordingDelegates>();
    // This relies on declaration order: vpn and registration are declared above env, so they are
    // already constructed when makeEnv reads them. Declaring env earlier would hand it empty
    // pointers.
    std::shared_ptr<TunnelEnvironment> env = makeEnv();
    std::shared_ptr<TunnelsManager> manager;

    std::shared_ptr<TunnelEnvironment> makeEnv() {
        auto e = std::make_shared<TunnelEnvironment>();
        e->vpn = vpn;
        e->notifications = tp.platform.notifications;
        e->main = tp.queues->main();
        e->random = tp.platform.random;
        e->bundle = tp.platform.bundle;
        e->appGroupContainer = tp.platform.appGroupContainer;
        // The adapter keeps secrets through a Keychain over the in-memory store, which is why
        // tests can count items with store->items().
        e->adapter = std::make_shared<ProviderProtocolAdapter>(Keychain(store, tp.platform));
        e->registration = registration;
        return e;
    }

    // Loads the manager from what the scripted layer holds and installs the delegates.
    void load() {
        std::optional<TunnelsManager::LoadResult> result;
        // The load completes only on queued work, so runUntilIdle is needed before the result is
        // read. A failing ASSERT here returns from load alone, leaving manager empty for the rest
        // of the test.
        TunnelsManager::load(env, [&](TunnelsManager::LoadResult r) { result = std::move(r); });
        tp.queues->runUntilIdle();
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<TunnelsManager>>(*result));
        manager = std::get<std::shared_ptr<TunnelsManager>>(*result);
        // The delegates are set only after loading, so tunnels found by the load itself produce no
        // recorded events.
        manager->setTunnelsListDelegate(delegates);
        manager->setActivationDelegate(delegates);
    }

    // Returns an empty pointer when the add fails, because only the success alternative is kept.
    // The queue is drained before returning, so the completion has run by then.
    std::shared_ptr<TunnelContainer> add(const std::string& name, ActivateOnDemandOption option = {}) {
        std::shared_ptr<TunnelContainer> tunnel;
        manager->addTunnel(configNamed(name), option, [&](TunnelsManager::AddResult r) {
            if (auto* t = std::get_if<std::shared_ptr<TunnelContainer>>(&r)) tunnel = *t;
        });
        tp.queues->runUntilIdle();
        return tunnel;
    }

    // With notify false the scripted layer changes the status without posting it, so the manager
    // does not learn of the change.
    void setStatus(const std::shared_ptr<TunnelContainer>& t, VpnStatus s, bool notify = true) {
        vpn->setStatus(t->tunnelProvider()->identifier(), s, notify);
        tp.queues->runUntilIdle();
    }

    // Names come in the manager's list order, which the tests use to check sorting.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& t : manager->tunnels()) out.push_back(t->name());
        return out;
    }
};

}  // namespace quilvex::testing

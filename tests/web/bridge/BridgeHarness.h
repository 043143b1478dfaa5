#pragma once
// The web front end of WebHarness with a tunnels manager over the scripted VPN layer and an
// in-memory secret store, on the harness's manual queues, and a resolver the test scripts.
#include "WebTestSupport.h"
#include "fakes/MemorySecretStore.h"
#include "fakes/ScriptedVpnService.h"
#include "tunnel-management/TunnelsManager.h"

#include <gtest/gtest.h>

#include <map>

namespace quilvex::testing {

struct AnsweringRegistration final : ProviderRegistration {
    void registerWithProvider(std::function<void(std::string)> completion) override { completion("success"); }
};

class BridgeHarness : public WebHarness {
public:
    BridgeHarness() {
        auto e = std::make_shared<TunnelEnvironment>();
        e->vpn = vpn;
        e->notifications = tp.platform.notifications;
        e->main = tp.queues->main();
        e->random = tp.platform.random;
        e->bundle = tp.platform.bundle;
        e->appGroupContainer = tp.platform.appGroupContainer;
        e->adapter = std::make_shared<ProviderProtocolAdapter>(Keychain(store, tp.platform));
        e->registration = std::make_shared<AnsweringRegistration>();
        tunnelEnv = e;
        TunnelsManager::load(tunnelEnv, [this](TunnelsManager::LoadResult r) {
            manager = std::get<std::shared_ptr<TunnelsManager>>(r);
        });
        tp.queues->runUntilIdle();

        env->settings.resolutionDomain = "dns.test";
        env->settings.deviceReportSecret = "test-secret";
        env->bundle = tp.platform.bundle;
        env->standardDefaults = tp.platform.standardDefaults;
        env->groupDefaults = tp.platform.groupDefaults;
        env->tunnelsManager = [this] { return manager; };
        env->resolveName = [this](const std::string& name, std::function<void(std::optional<std::string>)> done) {
            lookups.push_back(name);
            auto it = addresses.find(name);
            tp.queues->global()->async([done = std::move(done), answer = it == addresses.end()
                                                                                ? std::nullopt
                                                                                : std::optional(it->second)] {
                done(answer);
            });
        };
        env->startPostActivationCheck = [this] { ++postActivationChecks; };
    }

    // Ends the web front end and lets pending timers run out, so no queued work keeps it alive.
    void finish() {
        context().tearDown();
        tp.queues->advance(std::chrono::minutes(1));
        manager.reset();
        tp.queues->runUntilIdle();
    }

    // Posts a message as the page would (a service page, unless the test has shown another).
    void post(const std::string& name, const std::string& bodyJson = "null") {
        if (!webView().url()) webView().show("qlvxs://" + state.currentServiceHost.load() + "/index.php/QUILVEX/");
        auto handler = webView().messageHandlers.at(name).lock();
        ASSERT_TRUE(handler) << name;
        handler->didReceive(ScriptMessage{name, bodyJson, webView().url()});
        tp.queues->runUntilIdle();
    }
    std::vector<std::string> takeScripts() {
        auto out = std::move(webView().scripts);
        webView().scripts.clear();
        return out;
    }
    // The configuration stored for the tunnel named "quilvex".
    std::optional<TunnelConfiguration> stored() {
        auto t = manager ? manager->tunnelNamed("quilvex") : nullptr;
        return t ? manager->storedConfiguration(*t) : std::nullopt;
    }
    ScriptedVpnService::Session& session(const std::shared_ptr<TunnelContainer>& t) {
        return vpn->session(t->tunnelProvider()->identifier());
    }

    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ScriptedVpnService> vpn =
        std::make_shared<ScriptedVpnService>(tp.queues->main(), tp.platform.notifications);
    std::shared_ptr<TunnelEnvironment> tunnelEnv;
    std::shared_ptr<TunnelsManager> manager;
    std::map<std::string, std::string> addresses;
    std::vector<std::string> lookups;
    int postActivationChecks = 0;
};

}  // namespace quilvex::testing

/*
 * Wires the production front ends over the test platform with scripted parts. Name lookups are
 * answered from the addresses map, the server alias is kept in memory, network-settings requests
 * are counted, and a fake web engine holds the views. Tests construct the harness, call
 * tunnelsLoaded with a manager, and then post page messages and collect the scripts sent back.
 * finish() tears the front ends down before destruction, and the destructor then clears the
 * engine's views.
 */
#include "FrontEndsHarness.h"

#include "web/cache/WvCache.h"

#include <gtest/gtest.h>

#include <thread>

namespace quilvex::testing {

namespace {

// Keeps the last stored host and returns it on load. It is empty until the first store.
struct RecordedAlias final : ServerAliasService {
    std::optional<std::string> loadServerAlias() override { return stored; }
    void storeServerAlias(const std::string& host) override { stored = host; }
    std::optional<std::string> stored;
};

}  // namespace

FrontEndsHarness::FrontEndsHarness(std::uint16_t tunnelServerPort) {
    // Built first because parts.ports.network borrows a raw pointer to it, so this object must
    // outlive the front ends.
    network = std::make_unique<NetworkStatus>(monitor, tp.queues);
    tp.platform.webEngine = engine;
    tp.platform.deployment.serviceHost = "svc.test";
    tp.platform.deployment.resolverProbeDomain = "dns.test";
    tp.platform.deployment.deviceReportSecret = "test-secret";
    state.currentServiceHost.store("svc.test");
    FrontEndParts parts;
    parts.ui = ui;
    parts.cache = std::make_shared<WvCache>(tp.dir.path() / "caches", tp.platform.bundle, tp.clock);
    parts.serverAlias = std::make_shared<RecordedAlias>();
    // Every looked-up name is recorded in lookups. A name missing from addresses answers with an
    // empty optional.
    parts.resolveName = [this](const std::string& name, std::function<void(std::optional<std::string>)> done) {
        lookups.push_back(name);
        auto it = addresses.find(name);
        std::optional<std::string> answer;
        if (it != addresses.end()) answer = it->second;
        // The local DNS server answers on a thread of its own.
        tp.queues->global()->async([done = std::move(done), answer] { done(answer); });
    };
    parts.ports.network = network.get();
    parts.ports.tunnelServerPort = tunnelServerPort;
    parts.ports.openNetworkSettings = [this] {
        ++networkSettingsOpened;
        return true;
    };
    frontEnds = makeFrontEnds(tp.platform, state, std::move(parts));
}

FrontEndsHarness::~FrontEndsHarness() {
    // The fake engine keeps its views, whose configuration leads back to the web front end.
    engine->views.clear();
}

void FrontEndsHarness::tunnelsLoaded(std::shared_ptr<TunnelList> manager) {
    // The status UI gets the manager before the web front end is made and its window content
    // taken.
    frontEnds.statusUI->create(std::move(manager));
    web = frontEnds.makeWebFrontEnd();
    windowContent = web->windowContent();
    tp.queues->runUntilIdle();
}

void FrontEndsHarness::post(const std::string& name, const std::string& bodyJson) {
    // Only the service's own pages are heard: post as one, unless the test has shown another.
    if (!webView().url()) webView().show("qlvxs://" + state.currentServiceHost.load() + "/index.php/QUILVEX/");
    // at() throws if no handler is registered under that name, and the assertion catches a handler
    // that has already been released.
    auto handler = webView().messageHandlers.at(name).lock();
    ASSERT_TRUE(handler) << name;
    // The message carries the view's current URL, which decides whether the handler hears it.
    handler->didReceive(ScriptMessage{name, bodyJson, webView().url()});
    tp.queues->runUntilIdle();
}

std::vector<std::string> FrontEndsHarness::takeScripts() {
    auto out = std::move(webView().scripts);
    // The vector is cleared after the move, so the view is left empty rather than in an
    // unspecified moved-from state.
    webView().scripts.clear();
    return out;
}

std::vector<std::string> FrontEndsHarness::alertTitles() const {
    std::vector<std::string> titles;
    // One title per modal alert, in the order they were shown.
    for (const auto& alert : ui->modalAlerts()) titles.push_back(alert.messageText);
    return titles;
}

void FrontEndsHarness::setConnected(bool connected) {
    // Draining the queues delivers the new path status to every observer before the caller
    // continues.
    monitor->send(connected ? PathStatus::Satisfied : PathStatus::Unsatisfied);
    tp.queues->runUntilIdle();
}

bool FrontEndsHarness::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return tp.queues->pumpUntil(done, limit);
}

void FrontEndsHarness::finish() {
    // The web front end is torn down first and the network-failure monitor is stopped. Advancing a
    // minute lets pending timers fire before the content and the front end are released.
    if (web) web->tearDown();
    frontEnds.connectionMonitor->networkFailureMon(true);
    tp.queues->advance(std::chrono::minutes(1));
    windowContent.reset();
    web.reset();
    tp.queues->runUntilIdle();
}

}  // namespace quilvex::testing

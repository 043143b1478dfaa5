#pragma once
// The program's own tunnel and web front ends, wired by makeFrontEnds as the program wires
// them, over ports the test drives: manual queues and clock, a scripted path monitor, the fake
// web engine, the headless UI, a scripted name look-up and a recorded network-settings opener.
// The tunnels manager is the test's (its VPN layer is the test's choice) and is handed over as
// start-up hands it over.
#include "app/production/FrontEnds.h"
#include "fakes/FakeWebView.h"
#include "fakes/ScriptedPathMonitor.h"
#include "fakes/TestPlatform.h"
#include "platform/HeadlessUI.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::testing {

class FrontEndsHarness {
public:
    // `tunnelServerPort`: where the connection monitor knocks after an activation.
    explicit FrontEndsHarness(std::uint16_t tunnelServerPort);
    ~FrontEndsHarness();

    // What start-up does once the tunnel list has loaded: the status UI, then the window with
    // the web front end, whose web view the page then drives.
    void tunnelsLoaded(std::shared_ptr<TunnelList> manager);
    // Posts a script message as the service's page would.
    void post(const std::string& name, const std::string& bodyJson = "null");
    std::vector<std::string> takeScripts();
    FakeWebView& webView() { return engine->last(); }
    // The titles of the alerts shown so far.
    std::vector<std::string> alertTitles() const;
    void setConnected(bool connected);
    // Runs the manual queues until `done` holds, letting real sockets and threads progress.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The tear-down of quitting: the web front end goes, pending timers run out.
    void finish();

    TestPlatform tp;
    ProcessState state;
    std::shared_ptr<ScriptedPathMonitor> monitor = std::make_shared<ScriptedPathMonitor>();
    std::unique_ptr<NetworkStatus> network;
    std::shared_ptr<FakeWebEngine> engine = std::make_shared<FakeWebEngine>();
    std::shared_ptr<HeadlessUI> ui = std::make_shared<HeadlessUI>();
    FrontEnds frontEnds;
    std::shared_ptr<WebFrontEnd> web;
    std::shared_ptr<WindowContent> windowContent;
    // Name look-ups of the local DNS server: answered from here, recorded.
    std::map<std::string, std::string> addresses;
    std::vector<std::string> lookups;
    int networkSettingsOpened = 0;
};

}  // namespace quilvex::testing

#pragma once
// The script message bridge: the page's named messages and what the client does for each, the
// three operations other parts also call (build and start a tunnel from the page's values,
// the disconnect action, the device report) and the scripts the client evaluates in the page.
//
// Messages arrive on the main thread. disconnectTunnels() may be called from any thread; the
// tunnels manager is only touched on the main queue. A message with a body of the wrong shape
// does nothing.
#include "platform/WebView.h"
#include "web/WebEnvironment.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quilvex {

class ScriptMessageBridge : public std::enable_shared_from_this<ScriptMessageBridge> {
public:
    static constexpr std::chrono::milliseconds kPageUpdateDelay{500};
    static constexpr std::chrono::seconds kDeviceReportTimeout{10};
    static constexpr std::chrono::milliseconds kStalePageTimeout{3500};
    // Days a page-stored cookie lives when its expiry cannot be read.
    static constexpr std::chrono::seconds kDefaultCookieLifetime{15552000};

    // `webView` answers the controller's current web view (null when it has none).
    ScriptMessageBridge(std::shared_ptr<const WebEnvironment> env, std::function<std::shared_ptr<WebView>()> webView);

    void didReceive(const ScriptMessage& message);

    void configureTunnelFromPage(const std::string& privateKey, const std::string& address,
                                 const std::string& publicKey, const std::string& endpoint);
    // Parses the text (on the calling thread) and adds or modifies the one tunnel, then starts it.
    void applyTunnelConfigText(const std::string& text);
    void disconnectTunnels();
    void sendDeviceReport();
    void stalePageProbe();

    // The page script that fetches the page again with a 3.5 s abort; answers "OK" or "FAIL".
    static const char* const stalePageScript;

private:
    void evaluate(const std::string& script);
    void resetPage();
    void disconnectOnMain();
    void applyOnMain(const TunnelConfiguration& configuration);
    void tunnelStarted(const std::shared_ptr<TunnelsManager>& manager, const std::shared_ptr<TunnelContainer>& tunnel);
    bool online() const;
    void storeCookie(const std::string& bodyJson);
    void removeCookie(const std::string& bodyJson);
    void openInSystemBrowser(const std::string& bodyJson);
    void updateIPLocation(const std::string& bodyJson);
    std::string appVersion(const char* fallback) const;

    std::shared_ptr<const WebEnvironment> env_;
    std::function<std::shared_ptr<WebView>()> webView_;
    std::shared_ptr<Queue> main_;
};

}  // namespace quilvex

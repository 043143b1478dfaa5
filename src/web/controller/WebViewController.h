#pragma once
// The web view controller: owns the one web view of the manage-tunnels window, decides which
// service page comes first, shows the local front page while it loads, loads every service
// page on the custom scheme, acts on the navigation bar's five buttons and follows the
// navigation delegate's events. Main thread only.
//
// The window's widgets (button stack, progress spinner) belong to the desktop front end; the
// controller keeps their state (which buttons, whether the spinner shows) for it.
#include "platform/Shared.h"
#include "web/WebEnvironment.h"
#include "web/bridge/ScriptMessageBridge.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// Process-wide page selection state, shared by every controller of the process.
struct PageSelection {
    // The URL of the first service page; written by chooseInitialPage().
    Shared<std::optional<std::string>> initialPageURL;
    // True until the first tear-down: a later web view skips the local front page.
    std::atomic<bool> showFrontPageFirst{true};
};

class WebViewController final : public NavigationDelegate,
                                public ScriptMessageHandler,
                                public std::enable_shared_from_this<WebViewController> {
public:
    struct NavButton {
        std::string_view imageName;
        std::string_view path;
        int imageSize;  // points
    };
    // In bar order: recharge, account, network, referral, contact.
    static const std::array<NavButton, 5> navButtons;

    static constexpr std::chrono::milliseconds frontPagePollInterval{50};
    static constexpr int frontPagePolls = 100;
    static constexpr std::chrono::seconds frontPageShowTime{2};
    // A service page that has not finished loading this long after it was asked for (the front
    // page's or the view's spinner still turning) gives way to a page that says what failed,
    // with a Retry that asks for it again.
    static constexpr std::chrono::seconds pageLoadBound{30};

    // Creates the controller and sets its web view up: user script, cache removal, script
    // message handlers, the first page and the page loader. Main thread.
    static std::shared_ptr<WebViewController> create(std::shared_ptr<const WebEnvironment> env,
                                                     std::shared_ptr<const WebViewConfiguration> configuration,
                                                     std::shared_ptr<PageSelection> selection);
    WebViewController(const WebViewController&) = delete;
    WebViewController& operator=(const WebViewController&) = delete;

    // Navigation bar actions; nothing happens until a service page has finished loading.
    void loadRechargePage();
    void loadAccountPage();
    void loadNetworkPage();
    void loadReferralPage();
    void loadContactPage();

    // Used by host discovery and the scheme handler.
    void loadURL(const std::string& url);
    void reloadPage();
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion = nullptr);
    const std::optional<std::string>& currentURL() const { return currentURL_; }

    void setInitClearPeerInDB(bool value) { initClearPeerInDB_ = value; }
    // The bridge's operations that the shell, the tracker and the connection monitor call.
    void sendDeviceReport() { bridge_->sendDeviceReport(); }
    void disconnectTunnels() { bridge_->disconnectTunnels(); }
    const std::shared_ptr<ScriptMessageBridge>& bridge() const { return bridge_; }

    // Removes user scripts and message handlers, stops and drops the web view, stops the
    // connection monitor; a later controller skips the local front page.
    void tearDown();

    // The desktop front end's redraw hook: runs after the web view or the spinner's state changed.
    void setChangeObserver(std::function<void()> observer) { changeObserver_ = std::move(observer); }

    // State for the desktop front end and tests.
    const std::shared_ptr<WebView>& webView() const { return webView_; }
    bool isNavBarEnabled() const { return isNavBarEnabled_; }
    bool progressVisible() const { return progressVisible_; }
    const std::optional<bool>& initClearPeerInDB() const { return initClearPeerInDB_; }
    const std::string& devUUID() const { return env_->devUUID; }

    // NavigationDelegate.
    void didStartProvisionalNavigation(const std::optional<std::string>& url) override;
    void didCommit(const std::optional<std::string>& url) override;
    void didFinish(const std::optional<std::string>& url) override;
    void didFail(const std::optional<std::string>& url, const WebError& error) override;

    // ScriptMessageHandler: a message goes to the script message bridge only when the page that
    // posted it is a page of the service (on the custom scheme and the current service host) or
    // the front page; a page the view was led to off the site could otherwise post tunnel values
    // and cookies of its own. The engine hears the main frame only.
    void didReceive(const ScriptMessage& message) override;
    // Whether `url` is such a page.
    bool isServicePage(const std::optional<std::string>& url) const;

    // The page shown when a committed navigation fails.
    static const char* const networkErrorPage;
    // The page shown when the service page at `url` did not load within pageLoadBound: the
    // bundle's texts in the user's language and a Retry link to `url`.
    static std::string pageLoadFailedPage(const Bundle* bundle, const std::string& url);

private:
    WebViewController(std::shared_ptr<const WebEnvironment> env, std::shared_ptr<PageSelection> selection);
    void setUpWebView(std::shared_ptr<const WebViewConfiguration> configuration);
    // The device-id user script, for pages on the current service host; added again when the
    // host has changed since.
    void addDeviceScript();
    void chooseInitialPage();
    void runPageLoader();
    void waitForFrontPage(int pollsLeft);
    void loadServicePage(std::string_view path);
    // The bound on a service page's load: armed when one is asked for or starts, disarmed when
    // a service page finishes or the navigation fails.
    void armPageLoadBound(const std::string& url);
    void pageLoadTookTooLong(std::uint64_t attempt);

    std::shared_ptr<const WebEnvironment> env_;
    std::shared_ptr<PageSelection> selection_;
    std::shared_ptr<WebView> webView_;
    std::shared_ptr<ScriptMessageBridge> bridge_;
    bool isNavBarEnabled_ = false;
    bool progressVisible_ = true;
    std::optional<bool> initClearPeerInDB_;
    std::optional<std::string> currentURL_;
    std::string deviceScriptHost_;  // the host the device-id script is added for
    std::function<void()> changeObserver_;
    std::optional<std::string> pendingPage_;  // the service page being waited for
    std::uint64_t pageAttempt_ = 0;           // a bound of an older attempt finds itself stale
    std::shared_ptr<Cancellable> pageBound_;
};

}  // namespace quilvex

#pragma once
// The web front end of one process, built in one place: the shared web view configuration with
// its scheme handler, the request signature cache, host discovery and the web view controller
// (`sharedWebViewController`, created on first use). Production keeps one; each test builds
// its own from fakes.
#include "web/WebEnvironment.h"
#include "web/controller/WebViewController.h"
#include "web/dynahost/Dynahost.h"
#include "web/scheme/AuthCache.h"
#include "web/scheme/WvProxyURLSchemeHandler.h"

#include <memory>

namespace quilvex {

class WebFrontEndContext : public std::enable_shared_from_this<WebFrontEndContext> {
public:
    static std::shared_ptr<WebFrontEndContext> create(std::shared_ptr<const WebEnvironment> env);

    // The process's web view controller; created (and its first page started) when there is
    // none. Main thread.
    std::shared_ptr<WebViewController> sharedWebViewController();
    // The controller when one exists.
    std::shared_ptr<WebViewController> existingWebViewController() const { return controller_; }
    // Tears the controller down and drops it (termination). Main thread.
    void tearDown();

    const std::shared_ptr<const WebEnvironment>& environment() const { return env_; }
    const std::shared_ptr<Dynahost>& dynahost() const { return dynahost_; }
    const std::shared_ptr<WvProxyURLSchemeHandler>& schemeHandler() const { return handler_; }
    const std::shared_ptr<const WebViewConfiguration>& configuration() const { return configuration_; }
    const std::shared_ptr<PageSelection>& pageSelection() const { return selection_; }

private:
    explicit WebFrontEndContext(std::shared_ptr<const WebEnvironment> env) : env_(std::move(env)) {}

    std::shared_ptr<const WebEnvironment> env_;
    std::shared_ptr<AuthCache> auth_;
    std::shared_ptr<Dynahost> dynahost_;
    std::shared_ptr<WvProxyURLSchemeHandler> handler_;
    std::shared_ptr<const WebViewConfiguration> configuration_;
    std::shared_ptr<PageSelection> selection_ = std::make_shared<PageSelection>();
    std::shared_ptr<WebViewController> controller_;
};

}  // namespace quilvex

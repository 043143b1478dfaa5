/*
 * Builds one web front end in a fixed order. The signature cache and host discovery come first,
 * because the scheme handler is given both; then a script-enabled configuration carrying that
 * handler. The controller is made on the first sharedWebViewController call and dropped by
 * tearDown, so a later call builds a fresh one.
 */
#include "web/WebFrontEndContext.h"

#include "web/site/ServiceSite.h"

namespace quilvex {

std::shared_ptr<WebFrontEndContext> WebFrontEndContext::create(std::shared_ptr<const WebEnvironment> env) {
    // Plain new is used because make_shared cannot reach the private constructor.
    std::shared_ptr<WebFrontEndContext> ctx(new WebFrontEndContext(std::move(env)));
    // Host discovery and the handler reach the controller through the context, which creates
    // it when absent; held weakly so neither keeps the context alive.
    Dynahost::ControllerProvider provider = [weak = std::weak_ptr<WebFrontEndContext>(ctx)] {
        auto self = weak.lock();
        // Once the context is gone, the provider yields null instead of a controller.
        return self ? self->sharedWebViewController() : nullptr;
    };
    ctx->auth_ = std::make_shared<AuthCache>(ctx->env_->clock);
    ctx->dynahost_ = std::make_shared<Dynahost>(ctx->env_, provider);
    ctx->handler_ = std::make_shared<WvProxyURLSchemeHandler>(ctx->env_, ctx->auth_, ctx->dynahost_, provider);
    auto configuration = std::make_shared<WebViewConfiguration>();
    configuration->allowsContentJavaScript = true;
    if (site::kServiceScheme != "https") configuration->setURLSchemeHandler(ctx->handler_, std::string(site::kServiceScheme));
    ctx->configuration_ = std::move(configuration);
    return ctx;
}

std::shared_ptr<WebViewController> WebFrontEndContext::sharedWebViewController() {
    if (!controller_) controller_ = WebViewController::create(env_, configuration_, selection_);
    return controller_;
}

void WebFrontEndContext::tearDown() {
    if (!controller_) return;
    controller_->tearDown();
    controller_.reset();
}

}  // namespace quilvex

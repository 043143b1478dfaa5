#pragma once
// The web engine without a display, for the headless program until the desktop front end
// brings WebKitGTK: a navigation to a custom scheme goes through the registered scheme handler
// as a real scheme task, http and https pages are fetched with a UrlSession, and the
// navigation delegate hears start, commit and finish (or failure) as it would from the engine.
// There is no script engine: scripts complete with an error and user scripts and message
// handlers are only kept. Main thread only (the queue given is the main queue).
#include "platform/Queue.h"
#include "platform/UrlSession.h"
#include "platform/WebView.h"

#include <memory>

namespace quilvex {

class HeadlessWebEngine final : public WebEngine {
public:
    HeadlessWebEngine(std::shared_ptr<Queue> main, std::shared_ptr<UrlSession> session)
        : main_(std::move(main)), session_(std::move(session)) {}
    std::shared_ptr<WebView> makeWebView(std::shared_ptr<const WebViewConfiguration> configuration) override;

private:
    std::shared_ptr<Queue> main_;
    std::shared_ptr<UrlSession> session_;
};

}  // namespace quilvex

#pragma once
// The web engine of the desktop front end: WebKitGTK (webkit2gtk-4.1) behind the WebView port.
// One web context per engine, its website data under the given folders. Every custom scheme of
// a configuration is registered once as secure and CORS-enabled and served by its handler;
// requests reach the handler with method, headers and body, and its answer goes back with status
// and headers. The pages reach the machine only through the registered script messages: no new
// windows, downloads, file URLs, permission grants, context menu or inspector.
// Main thread only (scheme tasks may be answered from any thread).
#include "platform/Queue.h"
#include "platform/WebView.h"

#include <filesystem>
#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace quilvex {

class WebKitEngine final : public WebEngine {
public:
    struct Folders {
        std::filesystem::path data;   // local storage, cookies of the engine itself
        std::filesystem::path cache;  // the engine's disk cache
    };
    WebKitEngine(std::shared_ptr<Queue> main, Folders folders);
    ~WebKitEngine() override;
    std::shared_ptr<WebView> makeWebView(std::shared_ptr<const WebViewConfiguration> configuration) override;

    // The widget of a web view made by a WebKitEngine; null for any other web view.
    static GtkWidget* widget(const std::shared_ptr<WebView>& view);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quilvex

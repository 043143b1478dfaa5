#pragma once
// The embedded web engine as the web front end uses it: a web view that loads requests and runs
// page scripts, custom-scheme handlers that answer its requests, script message handlers, user
// scripts, the navigation delegate and the removal of website data.
//
// Shaped after WebKitGTK 2.40+ so its adapter is a one-to-one mapping:
//   URLSchemeHandler / URLSchemeTask  -> webkit_web_context_register_uri_scheme and
//                                        WebKitURISchemeRequest (get_http_method, get_http_headers,
//                                        get_http_body; finish_with_response with status and
//                                        headers; finish_error). Data is buffered until didFinish,
//                                        since the GTK request is finished with one response.
//   addUserScript / addScriptMessageHandler -> WebKitUserContentManager
//   evaluateJavaScript / callAsyncJavaScript -> webkit_web_view_evaluate_javascript and
//                                        webkit_web_view_call_async_javascript_function
//   NavigationDelegate -> "load-changed" (STARTED, COMMITTED, FINISHED) and "load-failed"
//   removeWebsiteData  -> webkit_website_data_manager_remove
//
// Threads: every call on a WebView, and every call the web view makes on its delegates and
// handlers, happens on the main thread. A URLSchemeTask may be answered from any thread.
// Ownership: the web view holds its navigation delegate and script message handlers weakly;
// the configuration holds its scheme handlers strongly for its lifetime.
#include "platform/Error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilvex {

// Header fields in order; a name may repeat ("Set-Cookie").
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// First value of a header field, names compared without regard to case.
std::optional<std::string> headerValue(const HeaderFields& fields, std::string_view name);
// Replaces every field of that name (any case) by one field with `value`.
void setHeader(HeaderFields& fields, const std::string& name, const std::string& value);

struct WebRequest {
    enum class CachePolicy { useProtocolCachePolicy, reloadIgnoringLocalCacheData };
    std::string url;
    std::string method = "GET";
    HeaderFields headers;
    std::optional<std::string> body;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    std::chrono::milliseconds timeout{60000};

    // A request as the web front end loads a page: protocol cache policy, 60-second time-out.
    static WebRequest page(std::string url) {
        WebRequest r;
        r.url = std::move(url);
        return r;
    }
};

// The largest request body a scheme task carries (forms and uploads of the service's pages stay
// far below it). An adapter reads at most one byte more, so a larger body is seen as too large
// without being held whole; the scheme handler refuses such a request.
inline constexpr std::size_t kMaxSchemeRequestBody = 8 * 1024 * 1024;

struct WebResponse {
    std::string url;
    // 0 for a response that is not an HTTP response (a file answered from the cache).
    int statusCode = 0;
    std::string httpVersion;  // "HTTP/1.1" for HTTP responses
    HeaderFields headers;
    std::string mimeType;
    std::int64_t expectedContentLength = -1;  // -1: unknown
};

// Error of a failed scheme task or navigation: domain, code and message.
using WebError = Error;

// The URL loading errors the web front end uses.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr int kURLErrorCancelled = -999;

// One request of the web view on a custom scheme. Answer it with didReceive(response), any
// number of didReceive(data), then didFinish(); or with didFailWithError at any point. A call
// after the task has ended, or after the web view stopped it, throws PlatformException.
class URLSchemeTask {
public:
    virtual ~URLSchemeTask() = default;
    virtual const WebRequest& request() const = 0;
    virtual void didReceive(const WebResponse& response) = 0;
    virtual void didReceiveData(const std::string& data) = 0;
    virtual void didFinish() = 0;
    virtual void didFailWithError(const WebError& error) = 0;
};

class URLSchemeHandler {
public:
    virtual ~URLSchemeHandler() = default;
    // The web view wants `task` answered. Main thread.
    virtual void start(const std::shared_ptr<URLSchemeTask>& task) = 0;
    // The web view no longer wants an answer (navigation cancelled, view torn down). After this
    // returns, any answer on the task throws. Main thread.
    virtual void stop(const std::shared_ptr<URLSchemeTask>& task) = 0;
};

// Navigation events of the main frame. `url` is absent when the engine has none.
class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    virtual void didStartProvisionalNavigation(const std::optional<std::string>& url) = 0;
    virtual void didCommit(const std::optional<std::string>& url) = 0;
    virtual void didFinish(const std::optional<std::string>& url) = 0;
    // A navigation failed after it was committed (not the provisional variant).
    virtual void didFail(const std::optional<std::string>& url, const WebError& error) = 0;
};

// A message a page posts with window.webkit.messageHandlers.<name>.postMessage(body). Only the
// main frame's page is heard: a frame inside it cannot post at all.
struct ScriptMessage {
    std::string name;
    std::string bodyJson;  // the body serialised as JSON
    // The URL of the page that posted it, as the page saw itself when it posted; not the view's
    // URL, which during a load is already the next page's. Absent when the engine cannot say.
    std::optional<std::string> pageURL{};
};

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceive(const ScriptMessage& message) = 0;
};

struct UserScript {
    enum class InjectionTime { atDocumentStart, atDocumentEnd };
    std::string source;
    InjectionTime injectionTime = InjectionTime::atDocumentStart;
    bool forMainFrameOnly = true;
    // Pages the script is injected into, as "scheme://host/*" (any port of that host; a path
    // may replace the "*"); empty: every page.
    std::vector<std::string> onlyForPages{};
};

// Result of a script: its value as JSON text, or the error.
struct ScriptResult {
    std::optional<std::string> valueJson;
    std::optional<WebError> error;
};
using ScriptCompletion = std::function<void(ScriptResult)>;

enum class WebsiteDataType { memoryCache, diskCache, cookies, localStorage };

// Created once per process and shared by every web view made from it.
struct WebViewConfiguration {
    bool allowsContentJavaScript = true;
    // Scheme -> handler.
    std::map<std::string, std::shared_ptr<URLSchemeHandler>> schemeHandlers;

    void setURLSchemeHandler(std::shared_ptr<URLSchemeHandler> handler, const std::string& scheme) {
        schemeHandlers[scheme] = std::move(handler);
    }
};

class WebView {
public:
    virtual ~WebView() = default;

    // Starts a main-frame navigation to the request.
    virtual void load(const WebRequest& request) = 0;
    // Shows the HTML text as a page; `baseURL` absent: none.
    virtual void loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) = 0;
    virtual void reload() = 0;
    virtual void goBack() = 0;
    virtual void stopLoading() = 0;
    // The URL of the current page (the committed or provisional one), absent before any load.
    virtual std::optional<std::string> url() const = 0;

    // Runs the script in the main frame; `completion` (may be empty) runs on the main thread.
    virtual void evaluateJavaScript(const std::string& script, ScriptCompletion completion) = 0;
    // Runs `functionBody` as the body of an async function with the JSON object `argumentsJson`
    // as named arguments; the completion gets the awaited result.
    virtual void callAsyncJavaScript(const std::string& functionBody, const std::string& argumentsJson,
                                     ScriptCompletion completion) = 0;

    // User content: scripts injected into every page, and named message handlers (held weakly).
    virtual void addUserScript(const UserScript& script) = 0;
    virtual void removeAllUserScripts() = 0;
    virtual void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name) = 0;
    virtual void removeScriptMessageHandler(const std::string& name) = 0;

    // Held weakly; null clears it.
    virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
    virtual void setAllowsLinkPreview(bool allows) = 0;

    // Removes the given kinds of website data modified since `since`; `completion` (may be
    // empty) runs on the main thread afterwards.
    virtual void removeWebsiteData(const std::vector<WebsiteDataType>& types,
                                   std::chrono::system_clock::time_point since, std::function<void()> completion) = 0;
};

// Makes web views. The adapter is the web engine of the desktop front end; the headless
// program uses HeadlessWebEngine; tests drive a fake.
class WebEngine {
public:
    virtual ~WebEngine() = default;
    // Main thread. The configuration's scheme handlers serve every view made from it.
    virtual std::shared_ptr<WebView> makeWebView(std::shared_ptr<const WebViewConfiguration> configuration) = 0;
};

}  // namespace quilvex

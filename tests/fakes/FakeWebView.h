/*
 * Fakes of the web engine. FakeWebEngine keeps every FakeWebView it makes. Each view records the
 * calls it gets in public fields that a test reads or presets. Script calls answer through their
 * completion before they return. Scheme tasks are started and stopped by the test and sent to the
 * handler that the view's configuration registers for the URL's scheme. Navigation events reach
 * the delegate only while it still exists.
 */
#pragma once
// A web engine driven by the test: its web views record every load, script, user script and
// message handler, and the test delivers scheme tasks (through the configuration's handler,
// as the engine would) and navigation events.
#include "platform/BufferedSchemeTask.h"
#include "platform/WebView.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quilvex::testing {

class FakeWebView final : public WebView {
public:
    // The configuration is shared with whoever made the view; startTask and stopTask look up
    // scheme handlers in it.
    explicit FakeWebView(std::shared_ptr<const WebViewConfiguration> configuration)
        : configuration(std::move(configuration)) {}

    void load(const WebRequest& request) override {
        // load records the request and changes url(); loadHTMLString records only the HTML and
        // leaves url() as it was.
        loads.push_back(request);
        url_ = request.url;
    }
    void loadHTMLString(const std::string& html, const std::optional<std::string>&) override { htmlLoads.push_back(html); }
    void reload() override { ++reloads; }
    void goBack() override { ++backs; }
    void stopLoading() override { ++stops; }
    std::optional<std::string> url() const override { return url_; }
    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override {
        scripts.push_back(script);
        // Always answers "null" with no error, synchronously, inside this call.
        if (completion) completion(ScriptResult{"null", std::nullopt});
    }
    void callAsyncJavaScript(const std::string& body, const std::string&, ScriptCompletion completion) override {
        scripts.push_back(body);
        // Answers with whatever the test placed in asyncScriptResult.
        if (completion) completion(asyncScriptResult);
    }
    void addUserScript(const UserScript& s) override { userScripts.push_back(s); }
    // Clearing the record means userScripts holds only scripts added since the last removal.
    void removeAllUserScripts() override { userScripts.clear(); }
    void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> h, const std::string& name) override {
        // A later handler under the same name replaces the earlier one; it is held weakly, so the
        // view does not keep it alive.
        messageHandlers[name] = std::move(h);
    }
    void removeScriptMessageHandler(const std::string& name) override { messageHandlers.erase(name); }
    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> d) override { delegate = std::move(d); }
    void setAllowsLinkPreview(bool allows) override { allowsLinkPreview = allows; }
    void removeWebsiteData(const std::vector<WebsiteDataType>& types, std::chrono::system_clock::time_point since,
                           std::function<void()> completion) override {
        removedData.push_back({types, since});
        // The completion runs at once, after the call is recorded.
        if (completion) completion();
    }

    // Starts a scheme task for `request` with the handler registered for its scheme.
    std::shared_ptr<BufferedSchemeTask> startTask(WebRequest request) {
        auto scheme = request.url.substr(0, request.url.find(':'));
        auto task = std::make_shared<BufferedSchemeTask>(std::move(request));
        configuration->schemeHandlers.at(scheme)->start(task);
        return task;
    }
    std::shared_ptr<BufferedSchemeTask> startTask(const std::string& url) { return startTask(WebRequest::page(url)); }
    // The web view no longer wants the task's answer.
    void stopTask(const std::shared_ptr<BufferedSchemeTask>& task) {
        auto scheme = task->request().url.substr(0, task->request().url.find(':'));
        // The task is marked stopped before the handler's stop runs, so the handler sees a task
        // already stopped.
        task->markStopped();
        configuration->schemeHandlers.at(scheme)->stop(task);
    }

    // The page the view shows from now on, as if the user had followed a link there.
    void show(const std::string& url) { url_ = url; }

    // Navigation events as the engine reports them.
    void startProvisional(const std::optional<std::string>& url) {
        // lock() gives null once the delegate is gone, and the event is then dropped.
        if (auto d = delegate.lock()) d->didStartProvisionalNavigation(url);
    }
    void finish(const std::optional<std::string>& url) {
        if (auto d = delegate.lock()) {
            // Commit comes before finish, in the order the engine reports them.
            d->didCommit(url);
            d->didFinish(url);
        }
    }
    void fail(const std::optional<std::string>& url) {
        if (auto d = delegate.lock()) d->didFail(url, WebError{kURLErrorDomain, -1005, "connection lost"});
    }

    std::shared_ptr<const WebViewConfiguration> configuration;
    std::vector<WebRequest> loads;
    std::vector<std::string> htmlLoads;
    std::vector<std::string> scripts;
    std::vector<UserScript> userScripts;
    std::map<std::string, std::weak_ptr<ScriptMessageHandler>> messageHandlers;
    std::weak_ptr<NavigationDelegate> delegate;
    std::vector<std::pair<std::vector<WebsiteDataType>, std::chrono::system_clock::time_point>> removedData;
    // True until the code under test sets it.
    bool allowsLinkPreview = true;
    int reloads = 0, backs = 0, stops = 0;
    // What callAsyncJavaScript answers.
    ScriptResult asyncScriptResult{"null", std::nullopt};

private:
    // Empty until load() or show() sets it.
    std::optional<std::string> url_;
};

class FakeWebEngine final : public WebEngine {
public:
    std::shared_ptr<WebView> makeWebView(std::shared_ptr<const WebViewConfiguration> configuration) override {
        auto view = std::make_shared<FakeWebView>(std::move(configuration));
        // The engine keeps every view alive; last() needs at least one view to have been made.
        views.push_back(view);
        return view;
    }
    FakeWebView& last() { return *views.back(); }
    std::vector<std::shared_ptr<FakeWebView>> views;
};

}  // namespace quilvex::testing

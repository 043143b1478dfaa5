/*
 * Simulates a web view's navigation without rendering anything. Each load, reload or back step
 * cancels the running navigation and starts a new one numbered by navigation_. A registered scheme
 * handler gets a BufferedSchemeTask, and http and https go to the UrlSession; either completion
 * posts its outcome to the main queue. There, settle() reports commit and finish only if that
 * navigation is still current. history_ is a bounded deque whose back entry is the current page.
 */
#include "platform/HeadlessWebView.h"

#include "platform/BufferedSchemeTask.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <deque>
#include <map>
#include <vector>

namespace quilvex {

namespace {

// enable_shared_from_this lets completions hold the view weakly.
class HeadlessWebView final : public WebView, public std::enable_shared_from_this<HeadlessWebView> {
public:
    HeadlessWebView(std::shared_ptr<const WebViewConfiguration> configuration, std::shared_ptr<Queue> main,
                    std::shared_ptr<UrlSession> session)
        : configuration_(std::move(configuration)), main_(std::move(main)), session_(std::move(session)) {}
    // The scheme handler or session hears the stop before the view goes.
    ~HeadlessWebView() override { cancelNavigation(); }

    void load(const WebRequest& request) override {
        cancelNavigation();
        history_.push_back(request);
        // A long-running client loads pages for ever: only the latest are kept to go back to.
        if (history_.size() > kMaxHistory) history_.pop_front();
        navigate(request);
    }
    void loadHTMLString(const std::string&, const std::optional<std::string>& baseURL) override {
        cancelNavigation();
        // Not added to history and not reported to the delegate; a later reload repeats the last
        // loaded request instead.
        url_ = baseURL ? *baseURL : "about:blank";
    }
    void reload() override {
        if (history_.empty()) return;
        cancelNavigation();
        // Repeats the newest history entry, which is the page last loaded or gone back to.
        navigate(history_.back());
    }
    void goBack() override {
        if (history_.size() < 2) return;
        cancelNavigation();
        // The back entry is the current page, so dropping it makes the one before it current.
        // Example: with history A, B, goBack navigates to A and leaves only A.
        history_.pop_back();
        navigate(history_.back());
    }
    void stopLoading() override { cancelNavigation(); }
    std::optional<std::string> url() const override { return url_; }

    void evaluateJavaScript(const std::string&, ScriptCompletion completion) override { noScriptEngine(std::move(completion)); }
    void callAsyncJavaScript(const std::string&, const std::string&, ScriptCompletion completion) override {
        noScriptEngine(std::move(completion));
    }
    void addUserScript(const UserScript& script) override { userScripts_.push_back(script); }
    void removeAllUserScripts() override { userScripts_.clear(); }
    void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name) override {
        handlers_[name] = std::move(handler);
    }
    void removeScriptMessageHandler(const std::string& name) override { handlers_.erase(name); }
    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override { delegate_ = std::move(delegate); }
    void setAllowsLinkPreview(bool) override {}
    void removeWebsiteData(const std::vector<WebsiteDataType>&, std::chrono::system_clock::time_point,
                           std::function<void()> completion) override {
        // Nothing is stored, so nothing is removed; the completion still runs later on the main
        // queue, never inside this call.
        if (completion) main_->async(std::move(completion));
    }

private:
    void noScriptEngine(ScriptCompletion completion) {
        if (!completion) return;
        // Posted, so the completion never runs before the call returns.
        main_->async([completion = std::move(completion)] {
            completion(ScriptResult{std::nullopt, WebError{"WKErrorDomain", 4, "no script engine in the headless web view"}});
        });
    }

    // Each navigation has a number; the answer of a replaced one is dropped.
    void navigate(const WebRequest& request) {
        // Example: load() raises the count from 2 to 3 in cancelNavigation and to 4 here, so
        // settle ignores a late answer tagged 2 or 3.
        std::uint64_t id = ++navigation_;
        url_ = request.url;
        if (auto d = delegate_.lock()) d->didStartProvisionalNavigation(request.url);
        auto scheme = boost::algorithm::to_lower_copy(request.url.substr(0, request.url.find(':')));
        auto weak = weak_from_this();
        auto it = configuration_->schemeHandlers.find(scheme);
        // Registered handlers are checked first, so one registered for http or https takes over
        // from the session.
        if (it != configuration_->schemeHandlers.end()) {
            auto handler = it->second;
            // The completion only reads the task state and posts to the main queue; the weak
            // pointer skips a view that is already gone.
            auto task = std::make_shared<BufferedSchemeTask>(request, [weak, main = main_, id](BufferedSchemeTask& t) {
                bool ok = t.state() == BufferedSchemeTask::State::finished;
                main->async([weak, id, ok] {
                    if (auto self = weak.lock()) self->settle(id, ok);
                });
            });
            schemeTask_ = task;
            handler_ = handler;
            handler->start(task);
            return;
        }
        // Any other scheme sets the URL and reports the start, and nothing completes that
        // navigation.
        if (scheme == "http" || scheme == "https") {
            dataTask_ = session_->dataTask(request, [weak, main = main_, id](UrlResult result) {
                // Any response counts as success, whatever its status; only a missing response
                // fails.
                bool ok = result.response.has_value();
                main->async([weak, id, ok] {
                    if (auto self = weak.lock()) self->settle(id, ok);
                });
            });
            dataTask_->resume();
        }
    }

    void settle(std::uint64_t id, bool ok) {
        if (id != navigation_) return;
        // The finished task is released, so a later cancelNavigation does not stop it.
        schemeTask_.reset();
        handler_.reset();
        dataTask_.reset();
        // A provisional failure leaves the page as it was; the delegate hears no failure.
        if (!ok) return;
        auto d = delegate_.lock();
        if (!d) return;
        // Commit and finish are reported together, with the URL set when the navigation started.
        d->didCommit(url_);
        d->didFinish(url_);
    }

    void cancelNavigation() {
        ++navigation_;
        // Stops a task only while both pointers are set by a scheme navigation; the task is marked
        // stopped before the handler's stop runs.
        if (schemeTask_ && handler_) {
            schemeTask_->markStopped();
            handler_->stop(schemeTask_);
        }
        if (dataTask_) dataTask_->cancel();
        schemeTask_.reset();
        handler_.reset();
        dataTask_.reset();
    }

    std::shared_ptr<const WebViewConfiguration> configuration_;
    std::shared_ptr<Queue> main_;
    std::shared_ptr<UrlSession> session_;
    std::weak_ptr<NavigationDelegate> delegate_;
    std::map<std::string, std::weak_ptr<ScriptMessageHandler>> handlers_;
    std::vector<UserScript> userScripts_;
    // The bound on history_: the 51st load drops the oldest entry.
    static constexpr std::size_t kMaxHistory = 50;
    std::deque<WebRequest> history_;
    std::optional<std::string> url_;
    std::uint64_t navigation_ = 0;
    std::shared_ptr<BufferedSchemeTask> schemeTask_;
    std::shared_ptr<URLSchemeHandler> handler_;
    std::shared_ptr<UrlDataTask> dataTask_;
};

}  // namespace

std::shared_ptr<WebView> HeadlessWebEngine::makeWebView(std::shared_ptr<const WebViewConfiguration> configuration) {
    return std::make_shared<HeadlessWebView>(std::move(configuration), main_, session_);
}

}  // namespace quilvex

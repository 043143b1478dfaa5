/*
 * Wraps WebKitGTK as the program's web engine. WebKitEngine owns one web context, shared by every
 * view that makeWebView creates; it registers each custom URL scheme on that context once and
 * cancels every download. Each WebKitView owns a web view and its content manager, turns load,
 * policy and permission signals into calls on a weak NavigationDelegate, and rebuilds the injected
 * scripts from its own lists. Static GLib callbacks reach the view either through their signal
 * data or through a pointer stored on the GObject under kViewKey, which the destructor clears.
 * Pending scheme tasks are stopped before each new load, reload, stop and teardown.
 */
#include "platform/gtk/WebKitEngine.h"

#include "platform/gtk/WebKitScheme.h"
#include "platform/gtk/WebKitScript.h"
#include "platform/StartupTrace.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

namespace quilvex {

namespace {

// One line on standard error when the window first shows a page (the frame after the first
// finished load), for the start-up benchmark. Nothing when the view is not on screen.
void announceFirstPaint(GtkWidget* view) {
    // Function-level static, so the line is printed at most once per process, not once per window
    // or per load.
    static bool announced = false;
    static char tag;  // marks our handler on the clock
    GdkFrameClock* clock = gtk_widget_get_frame_clock(view);
    // Without a frame clock the widget is not realized. In that case the function returns before
    // setting announced, so a later finished load can still announce.
    if (announced || !clock) return;
    announced = true;
    // The lambda captures nothing, so unary + turns it into a plain function pointer that
    // G_CALLBACK accepts.
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer) {
                         startupStep("first page drawn");
                         std::fputs("quilvex: first page drawn\n", stderr);
                         // Disconnects itself after the first paint by matching on the tag's
                         // address, so later frames stay silent.
                         g_signal_handlers_disconnect_matched(c, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &tag);
                     }),
                     &tag);
    // Asks for a paint phase so an after-paint follows even when nothing else would schedule a
    // frame.
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

// Key of the back-pointer from the WebKitWebView to its WebKitView; onMeasured gets no user data
// and finds the view only through this key.
constexpr const char* kViewKey = "quilvex-web-view";
// A page laid out wider than the view is zoomed out until it fits, down to this: below it text
// gets too small to read, and scrolling sideways is the lesser evil.
constexpr double kMinFitZoom = 0.6;
// The page's layout width and the view's, in CSS pixels at the present zoom.
constexpr const char* kMeasureWidths =
    "document.documentElement.scrollWidth + ' ' + document.documentElement.clientWidth";

// ORs the WebKit flag of each requested type into one mask. An empty list gives 0, and duplicates
// have no further effect.
WebKitWebsiteDataTypes dataTypes(const std::vector<WebsiteDataType>& types) {
    int mask = 0;
    for (auto t : types) {
        switch (t) {
            case WebsiteDataType::memoryCache: mask |= WEBKIT_WEBSITE_DATA_MEMORY_CACHE; break;
            case WebsiteDataType::diskCache: mask |= WEBKIT_WEBSITE_DATA_DISK_CACHE; break;
            case WebsiteDataType::cookies: mask |= WEBKIT_WEBSITE_DATA_COOKIES; break;
            case WebsiteDataType::localStorage: mask |= WEBKIT_WEBSITE_DATA_LOCAL_STORAGE; break;
        }
    }
    return static_cast<WebKitWebsiteDataTypes>(mask);
}

std::string schemeOf(const char* uri) {
    std::string s = uri ? uri : "";
    auto colon = s.find(':');
    std::string scheme = colon == std::string::npos ? "" : s.substr(0, colon);
    // Lowercasing lets the comparisons in onDecidePolicy and the lookup in schemeHandlers match a
    // scheme written in any case.
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    return scheme;
}

// One web view with its own content manager and settings, over the shared context. The GTK widget
// lives exactly as long as this object.
class WebKitView final : public WebView, public std::enable_shared_from_this<WebKitView> {
public:
    WebKitView(WebKitWebContext* context, std::shared_ptr<const WebViewConfiguration> configuration,
               std::shared_ptr<SchemeTasks> tasks)
        : configuration_(std::move(configuration)), tasks_(std::move(tasks)) {
        // A content manager of its own per view, so the user scripts and message handlers of one
        // view never reach another.
        manager_ = webkit_user_content_manager_new();
        WebKitSettings* settings = webkit_settings_new();
        // Pages get the bridge's messages and nothing else of the machine.
        g_object_set(settings, "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
                     "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically", FALSE,
                     "enable-javascript-markup", configuration_->allowsContentJavaScript ? TRUE : FALSE,
                     "enable-write-console-messages-to-stdout", FALSE, nullptr);
        // The context, content manager and settings are construction-only properties, so they are
        // given here rather than set later.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             manager_, "settings", settings, nullptr));
        startupStep("web view created");
        // The view holds the settings from here on; this drops the local reference.
        g_object_unref(settings);
        // Takes the floating reference, so the view stays alive while it is moved between
        // containers, until the destructor's unref.
        g_object_ref_sink(view_);
        // onMeasured reads this pointer back; the destructor sets it to null so a measurement
        // still pending then finds no view.
        g_object_set_data(G_OBJECT(view_), kViewKey, this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitView::onLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(&WebKitView::onLoadFailed), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::onDecidePolicy), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(&WebKitView::refuse), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(&WebKitView::onPermissionRequest), this);
        // A change of width triggers a fresh fit of the page's width (see onSizeAllocate).
        g_signal_connect(view_, "size-allocate", G_CALLBACK(&WebKitView::onSizeAllocate), this);
    }

    ~WebKitView() override {
        // Stops first, so no scheme task answers into a view being torn down.
        tasks_->stopAll(view_);
        // Disconnects every signal handler registered with this object as data, on the view and on
        // the manager (including the detailed message signals), so no callback reaches a freed
        // object.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(manager_, this);
        g_object_set_data(G_OBJECT(view_), kViewKey, nullptr);
        // Detaches the widget from its container before destroying it, so the container stops
        // referring to it.
        if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
            gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
        gtk_widget_destroy(GTK_WIDGET(view_));
        // Drops the reference taken by g_object_ref_sink in the constructor.
        g_object_unref(view_);
        g_object_unref(manager_);
    }

    GtkWidget* widget() const { return GTK_WIDGET(view_); }

    void load(const WebRequest& request) override {
        // Stops the tasks still serving the previous page before this load starts.
        tasks_->stopAll(view_);
        // Recorded so url() can report the page while the engine does not yet know the address.
        requestedURL_ = request.url;
        WebKitURIRequest* r = webkit_uri_request_new(request.url.c_str());
        // Each header is appended, not set, so a name listed twice is sent twice.
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(r))
            for (const auto& [name, value] : request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        startupStep("web view: load requested");
        webkit_web_view_load_request(view_, r);
        g_object_unref(r);
    }
    void loadHTMLString(const std::string& html, const std::optional<std::string>& baseURL) override {
        tasks_->stopAll(view_);
        // With no base URL, url() reports "about:blank" until the engine has its own address.
        requestedURL_ = baseURL.value_or("about:blank");
        webkit_web_view_load_html(view_, html.c_str(), baseURL ? baseURL->c_str() : nullptr);
    }
    void reload() override {
        tasks_->stopAll(view_);
        webkit_web_view_reload(view_);
    }
    void goBack() override { webkit_web_view_go_back(view_); }
    void stopLoading() override {
        tasks_->stopAll(view_);
        webkit_web_view_stop_loading(view_);
    }
    std::optional<std::string> url() const override {
        // While the web process is still starting, a load we asked for starts before the view
        // knows its address: the provisional page is the one we asked for.
        const char* uri = webkit_web_view_get_uri(view_);
        if (uri && *uri) return std::string(uri);
        // Before any load has been requested, and before the engine knows an address, this gives
        // nullopt.
        return requestedURL_.empty() ? std::nullopt : std::optional<std::string>(requestedURL_);
    }

    void evaluateJavaScript(const std::string& script, ScriptCompletion completion) override {
        // With no completion, the script runs without a callback and nothing is allocated.
        if (!completion) {
            webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            return;
        }
        // The completion is moved to the heap. onScriptDone takes ownership back and frees it once
        // the result arrives.
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            &WebKitView::onScriptDone, new ScriptCompletion(std::move(completion)));
    }
    void callAsyncJavaScript(const std::string& functionBody, const std::string& argumentsJson,
                             ScriptCompletion completion) override {
        // The JSON arguments are converted to the GVariant the call expects.
        GVariant* arguments = scriptArguments(argumentsJson);
        // The completion is always moved to the heap here, even when empty; onAsyncScriptDone
        // checks it before calling.
        webkit_web_view_call_async_javascript_function(view_, functionBody.c_str(), -1, arguments, nullptr, nullptr,
                                                       nullptr, &WebKitView::onAsyncScriptDone,
                                                       new ScriptCompletion(std::move(completion)));
    }

    void addUserScript(const UserScript& script) override {
        // Kept in userScripts_ because the manager's list is rebuilt from scratch on every change.
        userScripts_.push_back(script);
        refreshScripts();
    }
    void removeAllUserScripts() override {
        userScripts_.clear();
        refreshScripts();
    }

    void addScriptMessageHandler(std::weak_ptr<ScriptMessageHandler> handler, const std::string& name) override {
        // Registering a name that is already registered first removes the old handler, its signal
        // and its registration.
        removeScriptMessageHandler(name);
        std::string signal = "script-message-received::" + name;
        // The detailed signal "script-message-received::name" fires only for messages posted to
        // this name.
        gulong id = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(&WebKitView::onScriptMessage), this);
        // When registration in the bridge world fails, the signal just connected is disconnected
        // and the handler is not stored.
        if (!webkit_user_content_manager_register_script_message_handler_in_world(manager_, name.c_str(), kBridgeWorld)) {
            g_signal_handler_disconnect(manager_, id);
            return;
        }
        messageHandlers_[name] = {std::move(handler), id};
        // The shim built in refreshScripts lists the handler names, so it has to be rebuilt with
        // the new name.
        refreshScripts();
    }
    void removeScriptMessageHandler(const std::string& name) override {
        auto it = messageHandlers_.find(name);
        // An unknown name is ignored.
        if (it == messageHandlers_.end()) return;
        webkit_user_content_manager_unregister_script_message_handler_in_world(manager_, name.c_str(), kBridgeWorld);
        g_signal_handler_disconnect(manager_, it->second.signal);
        messageHandlers_.erase(it);
        refreshScripts();
    }

    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override { delegate_ = std::move(delegate); }
    // WebKitGTK has no link previews.
    void setAllowsLinkPreview(bool) override {}

    void removeWebsiteData(const std::vector<WebsiteDataType>& types, std::chrono::system_clock::time_point since,
                           std::function<void()> completion) override {
        using namespace std::chrono;
        // A time span back from now; 0 removes everything.
        GTimeSpan span = 0;
        // A `since` at or before the clock's epoch leaves span at 0, so everything is removed.
        if (since > system_clock::time_point{})
            span = std::max<GTimeSpan>(1, duration_cast<microseconds>(system_clock::now() - since).count());
        // The completion is moved to the heap; onDataCleared frees it.
        webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(view_), dataTypes(types), span,
                                          nullptr, &WebKitView::onDataCleared,
                                          new std::function<void()>(std::move(completion)));
    }

private:
    // A weak handler plus the id of its detailed signal, which removeScriptMessageHandler needs to
    // disconnect it.
    struct MessageHandler {
        std::weak_ptr<ScriptMessageHandler> handler;
        gulong signal = 0;
    };

    // committed_ and failed_ describe the current load only: both are reset at each start, so a
    // failure of an earlier load does not affect this one.
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        auto delegate = self->delegate_.lock();
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                startupStep("web view: load started");
                self->committed_ = false;
                self->failed_ = false;
                if (delegate) delegate->didStartProvisionalNavigation(self->url());
                break;
            case WEBKIT_LOAD_COMMITTED:
                startupStep("web view: load committed");
                self->committed_ = true;
                if (delegate) delegate->didCommit(self->url());
                break;
            case WEBKIT_LOAD_FINISHED:
                startupStep("web view: load finished");
                // Every finished load, failed ones included, triggers a fit of the page's width.
                self->fitWidth();
                // A failed load also ends with "finished"; the failure was its end.
                if (!self->failed_) announceFirstPaint(GTK_WIDGET(self->view_));
                if (delegate && !self->failed_) delegate->didFinish(self->url());
                break;
            default: break;
        }
    }

    // Sets failed_ even for cancellations, so the "finished" that follows reports neither a first
    // paint nor didFinish.
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        self->failed_ = true;
        // A load we replaced or stopped ourselves is no failure of the page; a provisional
        // failure leaves the page as it was.
        bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
        // Reports only failures after commit. A provisional failure, or a cancellation, is never
        // passed to the delegate.
        if (self->committed_ && !cancelled) {
            if (auto delegate = self->delegate_.lock())
                delegate->didFail(uri ? std::optional<std::string>(uri) : std::nullopt,
                                  WebError{g_quark_to_string(error->domain), error->code, error->message});
        }
        return TRUE;  // no engine error page: the delegate shows its own
    }

    // Returning TRUE tells WebKit that the decision has been made here. FALSE (the default branch)
    // leaves it to the engine.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                auto scheme = schemeOf(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                // Allowed are http, https, about and any scheme this view's configuration handles.
                // Anything else, such as file or mailto, is ignored.
                bool allowed = scheme == "http" || scheme == "https" || scheme == "about" ||
                               self->configuration_->schemeHandlers.count(scheme) > 0;
                if (allowed) webkit_policy_decision_use(decision);
                else webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                // No second window: a page that opens one gets nothing.
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                // What the engine cannot show would become a download: refused.
                if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                    webkit_policy_decision_use(decision);
                else
                    webkit_policy_decision_ignore(decision);
                return TRUE;
            default: return FALSE;
        }
    }

    // Connected to "context-menu". Returning TRUE means no context menu is ever shown; its
    // parameters are unused.
    static gboolean refuse(gpointer, gpointer, gpointer, gpointer) { return TRUE; }
    static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        // Every permission request (camera, location and so on) is denied without asking the user.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // The content manager holds the scripts of the view, ours and the user's, as one list: it is
    // written again whenever one of them changes.
    void refreshScripts() {
        // Clears first: adding without clearing would inject every earlier script twice.
        webkit_user_content_manager_remove_all_scripts(manager_);
        for (const auto& script : userScripts_) {
            // A null-terminated list of C strings pointing into the script's own strings, which
            // stay alive until the script is created.
            std::vector<const char*> pages;
            for (const auto& p : script.onlyForPages) pages.push_back(p.c_str());
            pages.push_back(nullptr);
            WebKitUserScript* s = webkit_user_script_new(
                script.source.c_str(),
                script.forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                script.injectionTime == UserScript::InjectionTime::atDocumentStart
                    ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                    : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                script.onlyForPages.empty() ? nullptr : pages.data(), nullptr);
            webkit_user_content_manager_add_script(manager_, s);
            webkit_user_script_unref(s);
        }
        // With no handlers there is nothing to relay, so neither shim nor relay is injected.
        if (messageHandlers_.empty()) return;
        std::vector<std::string> names;
        for (const auto& [name, handler] : messageHandlers_) names.push_back(name);
        // The shim runs in the page's own world, in the top frame only, at document start, before
        // any page script.
        WebKitUserScript* shim =
            webkit_user_script_new(messageShimSource(names).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // The relay runs in the bridge world, the same world the handlers are registered in, so
        // only it can post to them.
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            messageRelaySource().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            kBridgeWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager_, shim);
        webkit_user_content_manager_add_script(manager_, relay);
        webkit_user_script_unref(shim);
        webkit_user_script_unref(relay);
    }

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // The signal's detail is the handler's name; WebKit gives it only through the detail.
        std::string name = currentMessageName(self);
        // A name no longer registered (removed while a message was in flight) drops the message.
        auto it = self->messageHandlers_.find(name);
        if (it == self->messageHandlers_.end()) return;
        // Only our relay can post in our world; anything not of its shape is dropped.
        auto message = relayedMessage(name, webkit_javascript_result_get_js_value(result));
        if (!message) return;
        // A handler whose owner is gone simply misses the message.
        if (auto handler = it->second.handler.lock()) handler->didReceive(*message);
    }

    // Fitting the page's width: measured after every load and after the view changed its
    // width (a wider view first lets the page grow back to its natural size).
    void fitWidth() {
        // No user data is passed: onMeasured finds the view through kViewKey, so a view destroyed
        // meanwhile is skipped.
        webkit_web_view_evaluate_javascript(view_, kMeasureWidths, -1, nullptr, nullptr, nullptr, &WebKitView::onMeasured,
                                            nullptr);
    }
    static void onMeasured(GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return;
        char* text = jsc_value_to_string(value);
        double layout = 0, view = 0;
        // Expects "layoutWidth viewWidth". Any other text leaves read false and nothing changes.
        bool read = text && std::sscanf(text, "%lf %lf", &layout, &view) == 2;
        g_free(text);
        g_object_unref(value);
        auto* self = static_cast<WebKitView*>(g_object_get_data(source, kViewKey));
        // A layout within one pixel of the view counts as fitting, so rounding does not trigger a
        // zoom.
        if (!self || !read || view <= 0 || layout <= view + 1) return;
        double zoom = webkit_web_view_get_zoom_level(self->view_);
        // Example: layout 1200 and view 800 at zoom 1.0 give 0.667. Layout 2000 gives 0.4, which
        // is raised to 0.6, leaving a sideways scroll.
        double fit = std::max(kMinFitZoom, zoom * view / layout);
        // Only zooms out, and only by more than 0.01. After a fit the measured widths nearly
        // match, so the next measure changes nothing.
        if (fit < zoom - 0.01) webkit_web_view_set_zoom_level(self->view_, fit);
    }
    static void onSizeAllocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        // An allocation of the same width (for instance a change only in height) does nothing.
        if (allocation->width == self->fittedWidth_) return;
        bool wider = allocation->width > self->fittedWidth_;
        self->fittedWidth_ = allocation->width;
        // A wider view resets a zoomed-out page to 1.0 first, so the fit that follows can settle
        // on a larger zoom.
        if (wider && webkit_web_view_get_zoom_level(self->view_) < 1.0) webkit_web_view_set_zoom_level(self->view_, 1.0);
        self->fitWidth();
    }

    // The name of the handler whose signal is being emitted.
    static std::string currentMessageName(WebKitView* self) {
        GSignalInvocationHint* hint = g_signal_get_invocation_hint(self->manager_);
        // Outside a detailed emission this gives "", which matches no handler.
        return hint && hint->detail ? g_quark_to_string(hint->detail) : "";
    }

    static void onScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the completion allocated in evaluateJavaScript, which passes
        // only a non-empty one.
        std::unique_ptr<ScriptCompletion> completion(static_cast<ScriptCompletion*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        (*completion)(scriptResult(value, error));
    }
    static void onAsyncScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCompletion> completion(static_cast<ScriptCompletion*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        ScriptResult r = scriptResult(value, error);
        // Checked because callAsyncJavaScript passes even an empty completion.
        if (*completion) (*completion)(std::move(r));
    }
    static void onDataCleared(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> completion(static_cast<std::function<void()>*>(data));
        // Any error from clearing is ignored; the completion runs either way.
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
        if (*completion) (*completion)();
    }

    std::shared_ptr<const WebViewConfiguration> configuration_;
    std::shared_ptr<SchemeTasks> tasks_;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::weak_ptr<NavigationDelegate> delegate_;
    std::map<std::string, MessageHandler> messageHandlers_;
    std::vector<UserScript> userScripts_;
    std::string requestedURL_;  // of the last load we asked for
    bool committed_ = false;
    bool failed_ = false;
    int fittedWidth_ = 0;  // the view's width the zoom was last fitted to
};

}  // namespace

// State shared by the engine and the views it makes. The views get the context and tasks directly,
// not Impl.
struct WebKitEngine::Impl {
    std::shared_ptr<Queue> main;
    WebKitWebContext* context = nullptr;
    std::shared_ptr<SchemeTasks> tasks;
    // The schemes already registered on the context; WebKit accepts each scheme only once per
    // context.
    std::set<std::string> registered;

    ~Impl() {
        if (context) g_object_unref(context);
    }
};

WebKitEngine::WebKitEngine(std::shared_ptr<Queue> main, Folders folders) : impl_(std::make_shared<Impl>()) {
    impl_->main = std::move(main);
    impl_->tasks = std::make_shared<SchemeTasks>(impl_->main);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", folders.data.c_str(), "base-cache-directory", folders.cache.c_str(), nullptr);
    impl_->context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds the data manager from here on.
    g_object_unref(data);
    // Nothing the engine fetches becomes a file on disk.
    g_signal_connect(impl_->context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                     nullptr);
}

WebKitEngine::~WebKitEngine() = default;

std::shared_ptr<WebView> WebKitEngine::makeWebView(std::shared_ptr<const WebViewConfiguration> configuration) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    // Schemes are registered when the first view asking for them is made, before that view exists.
    for (const auto& [scheme, handler] : configuration->schemeHandlers) {
        // A scheme is registered once per context; its handler is that of the first configuration.
        if (!impl_->registered.insert(scheme).second) continue;
        impl_->tasks->registerScheme(impl_->context, scheme, handler);
        // Secure and CORS-enabled, so pages of the scheme count as secure contexts and may make
        // cross-origin requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    return std::make_shared<WebKitView>(impl_->context, std::move(configuration), impl_->tasks);
}

GtkWidget* WebKitEngine::widget(const std::shared_ptr<WebView>& view) {
    // Any WebView not made by this engine gives null.
    auto* v = dynamic_cast<WebKitView*>(view.get());
    return v ? v->widget() : nullptr;
}

}  // namespace quilvex

#include "web/scheme/WvProxyURLSchemeHandler.h"

#include "platform/LocalizationKey.h"
#include "tunnel-config/keychain/Utf8.h"
#include "web/cache/MimeTypes.h"
#include "web/controller/WebViewController.h"
#include "web/site/ServiceSite.h"

#include <filesystem>

namespace quilvex {

namespace {

constexpr const char* kInvalidRequestDomain = "Invalid Request";
constexpr const char* kInvalidProxyURLDomain = "Invalid Proxy URL";

// Resets the page's connect button so the user can try again once the network is back.
constexpr const char* kResetConnectButtonScript =
    "var button = document.getElementById('connect-button');\n"
    "if (button.classList.contains('button-connect') || button.classList.contains('button-disconnect')) {\n"
    "    button.innerHTML = '';\n"
    "    button.disabled = false;\n"
    "}";

// Moving pos past the inserted text keeps a replacement that contains `from` from being matched
// again. An empty `from` would never advance, so the text is returned unchanged.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// A character that may continue a host name (or start user information): after such a
// character "https://<host>" names another host.
bool continuesHost(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '@' || c == '%';
}

}  // namespace

WvProxyURLSchemeHandler::WvProxyURLSchemeHandler(std::shared_ptr<const WebEnvironment> env,
                                                 std::shared_ptr<AuthCache> auth, std::shared_ptr<Dynahost> dynahost,
                                                 ControllerProvider controller)
    : env_(std::move(env)), auth_(std::move(auth)), dynahost_(std::move(dynahost)), controller_(std::move(controller)) {}

std::size_t WvProxyURLSchemeHandler::activeTaskCount() const {
    std::lock_guard lock(mutex_);
    return activeTasks_.size();
}

void WvProxyURLSchemeHandler::fail(const std::shared_ptr<URLSchemeTask>& task, const WebError& error) {
    // Every reply to a task in this file goes through env_->guard.
    env_->guard([&] { task->didFailWithError(error); });
}

void WvProxyURLSchemeHandler::start(const std::shared_ptr<URLSchemeTask>& task) {
    const WebRequest& incoming = task->request();
    const std::string& url = incoming.url;
    auto parts = WebURL::parse(url);
    // Both a scheme and a host are required; later steps build the proxy URL and the Host header
    // from them.
    if (!parts || parts->scheme.empty() || parts->host.empty()) {
        fail(task, WebError{kInvalidRequestDomain, -1, "Invalid Request"});
        return;
    }
    // Bodies are held whole on their way to the proxy: a bound keeps a page from filling memory.
    if (incoming.body && incoming.body->size() > kMaxSchemeRequestBody) {
        env_->log("page request: body over the limit refused");
        fail(task, WebError{kInvalidRequestDomain, -1, "Invalid Request"});
        return;
    }
    const std::string serviceHost = env_->state->currentServiceHost.load();
    // Only the exact root matches, "<scheme>://<host>/" with nothing after the slash.
    // "<scheme>://<host>/?a" goes on to the cache and the proxy.
    if (url == std::string(site::kServiceScheme) + "://" + serviceHost + "/") {
        // The bare site root is the public home page, which belongs in the user's browser.
        if (env_->openURL) env_->openURL(env_->settings.publicHomePage);
        fail(task, WebError{kURLErrorDomain, kURLErrorCancelled, "cancelled"});
        return;
    }
    // The cache is tried before the connectivity wait, so cached pages are served even without a
    // network.
    if (answerFromCache(task, url)) return;

    // The URL as written begins with its scheme; WebURL keeps it in lower case.
    std::string ownPrefix = url.substr(0, parts->scheme.size()) + "://" + parts->host;
    std::string proxyURL =
        replaceAll(url, ownPrefix, "http://127.0.0.1:" + std::to_string(env_->state->proxyPort.load()));
    // Parsing again checks that the rewritten URL is still usable before any header work is done.
    auto proxyParts = WebURL::parse(proxyURL);
    if (!proxyParts || proxyParts->host.empty()) {
        fail(task, WebError{kInvalidProxyURLDomain, -3, "Invalid Proxy URL"});
        return;
    }

    Forwarded f;
    f.pageURL = url;
    f.host = parts->host;
    f.request.url = proxyURL;
    f.request.method = incoming.method;
    f.request.body = incoming.body;
    f.request.headers = incoming.headers;
    f.request.timeout = std::chrono::seconds(30);
    setHeader(f.request.headers, "Host", parts->host);
    addCookies(f, *parts);
    auto signature = auth_->signature(env_->devUUID);
    setHeader(f.request.headers, std::string(site::kTimestampHeader), signature.ts);
    setHeader(f.request.headers, std::string(site::kSignatureHeader), signature.sig);
    setHeader(f.request.headers, std::string(site::kVPNFlagHeader), env_->state->vpnFlag.load() ? "true" : "false");
    // complete() compares this value later and drops the answer if host discovery started a new
    // navigation in the meantime.
    f.generation = dynahost_->navigationGeneration();

    {
        std::lock_guard lock(mutex_);
        // Registered before the wait starts, so a stop() during the wait makes connectivityResult
        // find nothing to erase and give up.
        waiting_.insert(task.get());
    }
    auto main = env_->queues->main();
    env_->networkStatus->waitUntilConnected(
        connectivityTimeout, main,
        [weak = weak_from_this(), task, f = std::move(f)](bool connected) mutable {
            if (auto self = weak.lock()) self->connectivityResult(connected, task, std::move(f));
        });
}

bool WvProxyURLSchemeHandler::answerFromCache(const std::shared_ptr<URLSchemeTask>& task, const std::string& url) {
    const WvCache& cache = *env_->cache;
    // Falls back to the URL without its query. If "…/app.js?v=2" misses but "…/app.js" hits, the
    // file is renamed so the full URL hits next time. A failed rename is ignored and the data is
    // still served.
    auto data = cache.read(url);
    if (!data) {
        std::string initURL = WvCache::urlWithoutQuery(url);
        data = cache.read(initURL);
        if (!data) return false;
        // Next time the full URL is a hit of its own.
        std::error_code ec;
        std::filesystem::rename(cache.cacheFileURL(initURL), cache.cacheFileURL(url), ec);
    }
    WebResponse response;
    response.url = url;
    response.mimeType = cache.mimeType(url);
    response.expectedContentLength = std::int64_t(data->size());
    env_->guard([&] {
        task->didReceive(response);
        task->didReceiveData(*data);
        task->didFinish();
    });
    return true;
}

void WvProxyURLSchemeHandler::addCookies(Forwarded& f, const WebURL& url) {
    auto& store = *env_->cookies;
    auto now = env_->clock->wallNow();
    std::vector<HTTPCookie> usable;
    bool hasDeviceCookie = false;
    // Cookies are looked up as for the https URL of the same host and path with '/' appended.
    // Expired ones are deleted from the store and not sent.
    for (auto& c : store.cookies("https://" + url.host + url.path + "/")) {
        if (c.isExpired(now)) {
            store.deleteCookie(c);
            continue;
        }
        hasDeviceCookie = hasDeviceCookie || c.name == site::kDeviceCookie;
        usable.push_back(std::move(c));
    }
    // The device cookie is added only for the current service host and only when it is missing. It
    // is stored so that later requests find it.
    if (url.host == env_->state->currentServiceHost.load() && !hasDeviceCookie) {
        HTTPCookie device;
        device.name = std::string(site::kDeviceCookie);
        device.value = env_->devUUID;
        device.domain = url.host;
        device.path = "/";
        device.secure = true;
        device.creation = now;
        device.expires = now + std::chrono::seconds(deviceCookieLifetimeSeconds);
        store.setCookie(device);
        usable.push_back(std::move(device));
    }
    if (usable.empty()) return;
    std::string header;
    for (const auto& c : usable) {
        // Joins the cookies as "a=1; b=2".
        if (!header.empty()) header += "; ";
        header += c.name + "=" + c.value;
    }
    setHeader(f.request.headers, "Cookie", header);
}

void WvProxyURLSchemeHandler::connectivityResult(bool connected, const std::shared_ptr<URLSchemeTask>& task,
                                                 Forwarded f) {
    {
        std::lock_guard lock(mutex_);
        // Stopped by the web view while waiting: nobody wants the answer.
        if (waiting_.erase(task.get()) == 0) return;
    }
    if (connected) return sendToProxy(task, std::move(f));
    env_->log("page request: no connectivity within 3 s");
    if (auto controller = controller_()) controller->evaluateJavaScript(kResetConnectButtonScript);
    if (env_->presentAlert)
        env_->presentAlert(localizationKey("netWorkErrorTitle"), localizationKey("netWorkErrorMsg"));
    // The task stays unanswered until the web view stops it.
}

void WvProxyURLSchemeHandler::sendToProxy(const std::shared_ptr<URLSchemeTask>& task, Forwarded f) {
    std::weak_ptr<URLSchemeTask> weakTask = task;
    // The callback needs the data task's address, but the task is created by the call that takes
    // the callback. A shared slot is therefore filled right after creation and before resume().
    auto holder = std::make_shared<const UrlDataTask*>(nullptr);
    auto dataTask = env_->pageSession->dataTask(
        f.request, [weak = weak_from_this(), weakTask, holder, f](UrlResult result) {
            if (auto self = weak.lock()) self->complete(weakTask, *holder, f, std::move(result));
        });
    dataTask->taskDescription = f.pageURL;
    *holder = dataTask.get();
    {
        std::lock_guard lock(mutex_);
        // The entry holds the data task strongly so that stop() can cancel it, and holds the
        // scheme task only weakly.
        activeTasks_[task.get()] = Entry{task, dataTask};
        taskToSchemeTask_[dataTask.get()] = task;
    }
    // Resumed only after both maps are filled, so a completion always finds its entries.
    dataTask->resume();
}

void WvProxyURLSchemeHandler::removeEntries(const URLSchemeTask* task, const UrlDataTask* dataTask) {
    std::lock_guard lock(mutex_);
    taskToSchemeTask_.erase(dataTask);
    activeTasks_.erase(task);
}

void WvProxyURLSchemeHandler::complete(const std::weak_ptr<URLSchemeTask>& weakTask, const UrlDataTask* dataTask,
                                       const Forwarded& f, UrlResult result) {
    auto task = weakTask.lock();
    {
        std::lock_guard lock(mutex_);
        // Every early return erases the data task from taskToSchemeTask_, so that map does not
        // keep finished tasks.
        if (!task || !taskToSchemeTask_.count(dataTask)) {
            taskToSchemeTask_.erase(dataTask);
            return;
        }
    }
    // Answers are dropped after the generation changed; the stale task receives no reply.
    if (dynahost_->navigationGeneration() != f.generation) {
        // Host discovery moved the web view to a new host and started a new navigation.
        removeEntries(task.get(), dataTask);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // stop() removes only the activeTasks_ entry, so the reverse entry is cleaned up here.
        if (!activeTasks_.count(task.get())) {  // stopped by the web view
            taskToSchemeTask_.erase(dataTask);
            return;
        }
    }
    if (result.error) {
        env_->log("page request: transport error " + std::to_string(result.error->code));
        fail(task, *result.error);
        removeEntries(task.get(), dataTask);
        return;
    }
    UrlResponse& http = *result.response;
    WebResponse response;
    response.url = f.pageURL;
    response.statusCode = http.statusCode;
    response.httpVersion = "HTTP/1.1";
    response.headers = http.headers;
    if (auto contentType = headerValue(http.headers, "Content-Type")) response.mimeType = *contentType;

    const std::string serviceHost = env_->state->currentServiceHost.load();
    // Applies only to the current service host when it is not the development host. The page
    // receives the proxy's status and headers with an empty body.
    if (auto proxyError = headerValue(http.headers, "X-Proxy-Error");
        proxyError && f.host == serviceHost && serviceHost != env_->settings.developmentHost) {
        env_->guard([&] {
            task->didReceive(response);
            task->didReceiveData(std::string());
            task->didFinish();
        });
        removeEntries(task.get(), dataTask);
        proxyErrorFollowUp(*proxyError, f.request.method);
        return;
    }

    bool cacheable = false, html = false;
    if (auto contentType = headerValue(http.headers, "Content-Type")) {
        cacheable = f.host == serviceHost && WvCache::isCacheableContentType(*contentType);
        // Matched in lower case, so "Text/HTML; charset=utf-8" counts as HTML.
        html = asciiLower(*contentType).find("text/html") != std::string::npos;
    }
    std::vector<std::string> setCookies;
    // Header names are compared in lower case, and every Set-Cookie value is collected because the
    // header may repeat. The result of storing them is ignored.
    for (const auto& [name, value] : http.headers)
        if (asciiLower(name) == "set-cookie") setCookies.push_back(value);
    if (!setCookies.empty()) (void)env_->cookies->setCookies(f.pageURL, setCookies);

    std::string body = std::move(http.body);
    if (!body.empty()) {
        // Links are rewritten before caching, so cached HTML already carries custom-scheme links.
        if (html) body = rewriteServiceLinks(body, serviceHost);
        // A failed cache write is only logged; the page is still answered.
        if (cacheable && !env_->cache->write(f.pageURL, body)) env_->log("page request: cache write failed");
    }
    env_->guard([&] {
        task->didReceive(response);
        if (!body.empty()) task->didReceiveData(body);
        task->didFinish();
    });
    removeEntries(task.get(), dataTask);
}

void WvProxyURLSchemeHandler::proxyErrorFollowUp(const std::string& value, const std::string& method) {
    // GET requests end here without an alert. For other methods the alert is posted to the main
    // queue, whatever thread afterDiscovery runs on.
    auto afterDiscovery = [weak = weak_from_this(), method] {
        if (asciiLower(method) == "get") return;
        auto self = weak.lock();
        if (!self) return;
        self->env_->queues->main()->async([weak] {
            if (auto self = weak.lock()) self->showProxyErrorAlert();
        });
    };
    // When discovery is not due, the alert step runs straight away.
    if (dynahost_->shouldTrigger())
        dynahost_->run(value, afterDiscovery);
    else
        afterDiscovery();
}

void WvProxyURLSchemeHandler::showProxyErrorAlert() {
    bool expected = false;
    // Only the caller that flips the flag from false shows the alert. The flag returns to false
    // after proxyErrorAlertPause, so at most one alert appears per pause.
    if (!proxyErrorAlertShown_.compare_exchange_strong(expected, true)) return;
    if (env_->presentAlert) env_->presentAlert(localizationKey("dynahostTitle"), localizationKey("dynahostMsg"));
    env_->queues->main()->asyncAfter(proxyErrorAlertPause, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->proxyErrorAlertShown_.store(false);
    });
}

void WvProxyURLSchemeHandler::stop(const std::shared_ptr<URLSchemeTask>& task) {
    std::shared_ptr<UrlDataTask> dataTask;
    {
        std::lock_guard lock(mutex_);
        // Leaves taskToSchemeTask_ alone; complete() finds no active entry and erases the reverse
        // entry itself.
        waiting_.erase(task.get());
        if (auto it = activeTasks_.find(task.get()); it != activeTasks_.end()) {
            dataTask = it->second.dataTask;
            activeTasks_.erase(it);
        }
    }
    // Cancelled outside the lock, so a completion that takes mutex_ cannot wait on this call while
    // it holds it.
    if (dataTask) dataTask->cancel();
}

std::string WvProxyURLSchemeHandler::rewriteServiceLinks(const std::string& body, const std::string& host) {
    if (host.empty() || !isValidUtf8(body)) return body;
    const std::string pattern = "https://" + host;
    const std::string replacement = std::string(site::kServiceScheme) + "://" + host;
    std::string out;
    out.reserve(body.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = body.find(pattern, pos);
        if (hit == std::string::npos) break;
        std::size_t end = hit + pattern.size();
        bool wholeHost = end == body.size() || !continuesHost(body[end]);
        out.append(body, pos, hit - pos);
        out += wholeHost ? replacement : pattern;
        // pos moves past the match in both cases, so the same text is never matched twice.
        pos = end;
    }
    out.append(body, pos, std::string::npos);
    return out;
}

}  // namespace quilvex

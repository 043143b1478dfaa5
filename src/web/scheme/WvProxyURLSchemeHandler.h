#pragma once
// Answers every request of the web view on the custom scheme "qlvxs": from the web content
// cache when it can, otherwise as a plain-HTTP request to the local HTTPS proxy on 127.0.0.1,
// carrying the page's cookies, the device cookie, the request signature and the VPN flag. On
// the way back it stores cookies, moves the service's links in HTML pages onto the custom
// scheme, caches static content, and starts host discovery when the proxy reports that the
// service host failed.
//
// Threads: start() and stop() run on the main thread (the web view calls them there), as do
// the connectivity wait, alerts and page scripts; data task completions run on the page
// session's thread. The two task maps are shared by both and guarded by one lock.
#include "web/WebEnvironment.h"
#include "web/dynahost/Dynahost.h"
#include "web/scheme/AuthCache.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace quilvex {

class WvProxyURLSchemeHandler final : public URLSchemeHandler,
                                      public std::enable_shared_from_this<WvProxyURLSchemeHandler> {
public:
    using ControllerProvider = Dynahost::ControllerProvider;

    static constexpr std::chrono::seconds connectivityTimeout{3};
    static constexpr std::chrono::seconds proxyErrorAlertPause{2};
    static constexpr std::int64_t deviceCookieLifetimeSeconds = 31'536'000;  // 365 days

    WvProxyURLSchemeHandler(std::shared_ptr<const WebEnvironment> env, std::shared_ptr<AuthCache> auth,
                            std::shared_ptr<Dynahost> dynahost, ControllerProvider controller);

    void start(const std::shared_ptr<URLSchemeTask>& task) override;
    void stop(const std::shared_ptr<URLSchemeTask>& task) override;

    // Moves "https://<host>" links of an HTML body onto the custom scheme. Only whole host names
    // are moved: "https://<host>.other.example" stays. A body that is not UTF-8 stays as it is.
    static std::string rewriteServiceLinks(const std::string& body, const std::string& host);

    // Forwarded tasks whose answer is outstanding (for tests and diagnostics).
    std::size_t activeTaskCount() const;

private:
    struct Forwarded {
        WebRequest request;     // to the proxy
        std::string pageURL;    // the scheme task's URL
        std::string host;       // its "Host"
        std::int64_t generation = 0;
    };
    struct Entry {
        std::weak_ptr<URLSchemeTask> task;
        std::shared_ptr<UrlDataTask> dataTask;
    };

    bool answerFromCache(const std::shared_ptr<URLSchemeTask>& task, const std::string& url);
    void addCookies(Forwarded& f, const WebURL& url);
    void connectivityResult(bool connected, const std::shared_ptr<URLSchemeTask>& task, Forwarded f);
    void sendToProxy(const std::shared_ptr<URLSchemeTask>& task, Forwarded f);
    void complete(const std::weak_ptr<URLSchemeTask>& weakTask, const UrlDataTask* dataTask, const Forwarded& f,
                  UrlResult result);
    void removeEntries(const URLSchemeTask* task, const UrlDataTask* dataTask);
    void proxyErrorFollowUp(const std::string& value, const std::string& method);
    void showProxyErrorAlert();
    void fail(const std::shared_ptr<URLSchemeTask>& task, const WebError& error);

    std::shared_ptr<const WebEnvironment> env_;
    std::shared_ptr<AuthCache> auth_;
    std::shared_ptr<Dynahost> dynahost_;
    ControllerProvider controller_;

    mutable std::mutex mutex_;
    std::map<const URLSchemeTask*, Entry> activeTasks_;
    std::map<const UrlDataTask*, std::weak_ptr<URLSchemeTask>> taskToSchemeTask_;
    // Tasks waiting for connectivity; stop() removes them so that none is sent afterwards.
    std::set<const URLSchemeTask*> waiting_;

    // Set while a proxy-error alert was shown in the last 2 seconds.
    std::atomic<bool> proxyErrorAlertShown_{false};
};

}  // namespace quilvex

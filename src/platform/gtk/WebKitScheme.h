#pragma once
// The custom schemes of a WebKitGTK web context: each request becomes a scheme task for the
// scheme's handler, and the task's answer goes back to WebKit on the main thread with its
// status and headers. WebKit does not say when it gives up a request, so the tasks of a view
// are stopped when that view starts another navigation, stops loading or goes away.
#include "platform/BufferedSchemeTask.h"
#include "platform/Queue.h"
#include "platform/WebView.h"

#include <list>
#include <map>
#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace quilvex {

class SchemeTasks : public std::enable_shared_from_this<SchemeTasks> {
public:
    explicit SchemeTasks(std::shared_ptr<Queue> main) : main_(std::move(main)) {}
    // Main thread, once per scheme and context.
    void registerScheme(WebKitWebContext* context, const std::string& scheme, std::shared_ptr<URLSchemeHandler> handler);
    // Stops every task of `view` still waiting for its answer. Main thread.
    void stopAll(WebKitWebView* view);

private:
    // The view owns its tasks until they are answered or stopped: the scheme handler only
    // keeps weak references, so a task nobody held would lose its answer.
    struct Pending {
        std::shared_ptr<BufferedSchemeTask> task;
        std::shared_ptr<URLSchemeHandler> handler;
        WebKitWebView* view;
    };
    static void onRequest(WebKitURISchemeRequest* request, void* data);
    void start(WebKitURISchemeRequest* request, const std::string& scheme);
    void forget(const BufferedSchemeTask* task);

    std::shared_ptr<Queue> main_;
    std::map<std::string, std::shared_ptr<URLSchemeHandler>> handlers_;
    std::list<Pending> pending_;
};

}  // namespace quilvex

#pragma once
// The custom schemes of a WebKitGTK web context: each request becomes a scheme task for the
// scheme's handler, and the task's answer goes back to WebKit on the main thread with its
// status and headers. WebKit does not say when it gives up a request, so the tasks of a view
// are stopped when that view starts another navigation, stops loading or goes away.
#include "platform/BufferedSchemeTask.h"
#include "platform/Queue.h"
#include "platform/WebView.h"

#include <cstdint>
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
    // Lifetime of a task: `pending_` owns it under one id from start() until its answer has
    // gone back to WebKit (finish, on the main thread) or stopAll() stopped it; nothing else
    // owns it (the scheme handler keeps weak references). The answer's callback carries the id,
    // never the task's address: an id is never used twice, an address may be.
    struct Pending {
        std::shared_ptr<BufferedSchemeTask> task;
        std::shared_ptr<URLSchemeHandler> handler;
        WebKitWebView* view;
    };
    static void onRequest(WebKitURISchemeRequest* request, void* data);
    void start(WebKitURISchemeRequest* request, const std::string& scheme);

    std::shared_ptr<Queue> main_;
    std::map<std::string, std::shared_ptr<URLSchemeHandler>> handlers_;
    std::map<std::uint64_t, Pending> pending_;  // main thread
    std::uint64_t nextId_ = 1;
};

}  // namespace quilvex

/*
 * Bridges WebKit's URI scheme requests to the program's scheme handlers and sends their answers
 * back. registerScheme stores one handler per scheme and gives WebKit a Binding that names the
 * scheme and holds SchemeTasks weakly. onRequest turns each request into a BufferedSchemeTask kept
 * in pending_ under a fresh id. The task's completion callback copies its answer and posts it to
 * the main queue, where finish hands status, content type, headers and body to WebKit. stopAll
 * removes and stops the running tasks of one view, and any later answer whose id is no longer in
 * pending_ is dropped.
 */
#include "platform/gtk/WebKitScheme.h"

#include <webkit2/webkit2.h>

#include <vector>

namespace quilvex {

namespace {

// User data of one registered scheme, deleted by WebKit through the destroy callback given at
// registration. The weak pointer lets a request that arrives after SchemeTasks is gone be failed
// instead of handled.
struct Binding {
    std::weak_ptr<SchemeTasks> tasks;
    std::string scheme;
};

// Holds WebKit's request until answered; given back on the main thread.
class RequestRef {
public:
    // Takes a reference of its own so the request outlives WebKit's callback while the handler
    // works; the queue is kept for the release.
    RequestRef(WebKitURISchemeRequest* r, std::shared_ptr<Queue> main) : request_(r), main_(std::move(main)) {
        g_object_ref(request_);
    }
    // The last owner may be the task callback's copy on a handler thread, so off the main thread
    // the unref is posted to the main queue instead of run here.
    ~RequestRef() {
        if (main_->isCurrent()) {
            g_object_unref(request_);
            return;
        }
        main_->async([r = request_] { g_object_unref(r); });
    }
    RequestRef(const RequestRef&) = delete;
    RequestRef& operator=(const RequestRef&) = delete;
    WebKitURISchemeRequest* get() const { return request_; }

private:
    WebKitURISchemeRequest* request_;
    std::shared_ptr<Queue> main_;
};

// Copies the URL, the method, each header pair in order and the body into a WebRequest; method and
// headers keep their defaults when WebKit gives none.
WebRequest requestOf(WebKitURISchemeRequest* request) {
    WebRequest r;
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer data) {
                static_cast<HeaderFields*>(data)->emplace_back(name, value);
            },
            &r.headers);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        std::string bytes;
        char buf[4096];
        // Reads in 4096-byte chunks until end of stream, a read error, or the collected size
        // passes kMaxSchemeRequestBody; a body over the limit stops after the chunk that crossed
        // it. The stream is released once read.
        while (bytes.size() <= kMaxSchemeRequestBody) {
            gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
            if (n <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(n));
        }
        g_object_unref(body);
        r.body = std::move(bytes);
    }
    return r;
}

// Copied out of the task inside its completion callback, so the main-thread step works from this
// copy and never touches the task.
struct Answer {
    BufferedSchemeTask::State state;
    std::optional<WebResponse> response;
    std::string data;
    std::optional<WebError> error;
};

// For the failed state, error must be set: its domain, code and message become the GError WebKit
// receives. Otherwise the data is served from a memory stream of known length, and the local
// references to bytes, stream and response are dropped at the end.
void finish(WebKitURISchemeRequest* request, const Answer& a) {
    if (a.state == BufferedSchemeTask::State::failed) {
        const WebError& e = *a.error;
        GError* error = g_error_new_literal(g_quark_from_string(e.domain.c_str()), e.code, e.message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(a.data.data(), a.data.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.data.size()));
    // An answer from a cached file is no HTTP response: it reads as a plain 200.
    int status = a.response && a.response->statusCode > 0 ? a.response->statusCode : 200;
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // The content type is the response's mimeType, else its Content-Type header, else left unset;
    // with no response at all, only the status and body are sent.
    std::string type;
    if (a.response) type = a.response->mimeType.empty() ? headerValue(a.response->headers, "Content-Type").value_or("")
                                                        : a.response->mimeType;
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (a.response && !a.response->headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : a.response->headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes it
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

// Replaces any earlier handler for the same scheme in handlers_; WebKit owns the new Binding from
// here on.
void SchemeTasks::registerScheme(WebKitWebContext* context, const std::string& scheme,
                                 std::shared_ptr<URLSchemeHandler> handler) {
    handlers_[scheme] = std::move(handler);
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), &SchemeTasks::onRequest, new Binding{weak_from_this(), scheme},
        [](gpointer data) { delete static_cast<Binding*>(data); });
}

// Static entry point WebKit calls for each request. When SchemeTasks is gone, the request is
// failed at once so WebKit is not left waiting for an answer.
void SchemeTasks::onRequest(WebKitURISchemeRequest* request, void* data) {
    auto* binding = static_cast<Binding*>(data);
    if (auto tasks = binding->tasks.lock()) return tasks->start(request, binding->scheme);
    GError* error = g_error_new_literal(g_quark_from_static_string("Invalid Request"), -1, "no handler");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The scheme comes from a Binding made by registerScheme, so the lookup finds the handler stored
// there.
void SchemeTasks::start(WebKitURISchemeRequest* request, const std::string& scheme) {
    auto handler = handlers_[scheme];
    auto ref = std::make_shared<RequestRef>(request, main_);
    std::weak_ptr<SchemeTasks> weak = weak_from_this();
    // Ids start at 1 and grow by one per request, so the callback can find its task in pending_
    // without holding the task.
    const std::uint64_t id = nextId_++;
    auto incoming = requestOf(request);
    auto task = std::make_shared<BufferedSchemeTask>(
        std::move(incoming), [weak, ref, main = main_, id](BufferedSchemeTask& t) {
            auto answer = std::make_shared<Answer>(Answer{t.state(), t.response(), t.data(), t.error()});
            main->async([weak, ref, answer, id] {
                auto self = weak.lock();
                if (!self) return;
                // Stopped meanwhile: WebKit was told already (or no longer wants it).
                if (self->pending_.erase(id) == 0) return;
                finish(ref->get(), *answer);
            });
        });
    // Stored before the handler starts, so stopAll can find the task from that moment; the view
    // pointer is only compared, never dereferenced.
    pending_.emplace(id, Pending{task, handler, webkit_uri_scheme_request_get_web_view(request)});
    handler->start(task);
}

void SchemeTasks::stopAll(WebKitWebView* view) {
    // An answered task stays until its answer has gone back; a running one goes now.
    std::vector<Pending> stopping;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Matching running tasks are first moved out of pending_, and their handlers are called
        // only after the walk, so no handler runs while the map is being iterated.
        if (it->second.view == view && it->second.task->state() == BufferedSchemeTask::State::running) {
            stopping.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& p : stopping) {
        // markStopped comes before the handler's stop; an answer still queued for this task finds
        // no entry in pending_ and is dropped.
        p.task->markStopped();
        p.handler->stop(p.task);
    }
}

}  // namespace quilvex

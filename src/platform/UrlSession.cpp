#include "platform/UrlSession.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quilvex {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error cancelledError() { return Error{kURLErrorDomain, kURLErrorCancelled, "cancelled"}; }

}  // namespace

struct SessionTask;

struct UrlSession::Impl {
    UrlSessionSettings settings;
    CURLM* multi = nullptr;
    std::thread thread;
    std::thread::id threadId;

    std::mutex mutex;
    std::vector<std::shared_ptr<SessionTask>> toAdd, toCancel;
    bool stopping = false;

    // Session thread only.
    std::unordered_map<CURL*, std::shared_ptr<SessionTask>> active;

    void wake() {
        if (std::this_thread::get_id() != threadId) curl_multi_wakeup(multi);
    }
    void run();
    void finish(const std::shared_ptr<SessionTask>& task, UrlResult result);
    void finishAfterRun();
    bool detached = false;  // set on the session thread only
};

struct SessionTask final : UrlDataTask {
    std::weak_ptr<UrlSession::Impl> impl;
    std::weak_ptr<SessionTask> self;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string requestBody;
    UrlResponse response;
    bool tooLarge = false;
    std::size_t maxBody = 0;
    // The idle time-out, session thread only: the clock restarts whenever the bytes received
    // or sent change; the transfer fails once they stood still for `idleTimeout`.
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds idleTimeout{0};
    Clock::Monotonic::time_point lastProgress;
    curl_off_t lastBytes = 0;
    curl_off_t headerBytes = 0;  // a response head is progress too
    bool idledOut = false;
    UrlSession::Completion completion;
    // Set once by whoever ends the task first: the transfer's end or cancel().
    std::atomic<bool> settled{false};
    std::atomic<bool> resumed{false};
    char errbuf[CURL_ERROR_SIZE] = {};

    ~SessionTask() override {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
    void resume() override;
    void cancel() override {
        if (settled.exchange(true)) return;
        auto i = impl.lock();
        auto me = self.lock();
        if (!i || !me) return;
        {
            std::lock_guard lock(i->mutex);
            if (i->stopping) return;
            i->toCancel.push_back(std::move(me));
        }
        i->wake();
    }
};

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<SessionTask*>(user);
    size_t len = size * n;
    if (t->response.body.size() + len > t->maxBody) {
        t->tooLarge = true;
        return 0;  // aborts the transfer
    }
    t->response.body.append(data, len);
    return len;
}

// Called by libcurl while the transfer runs: often while bytes move, about once a second when
// nothing does.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<SessionTask*>(user);
    auto now = t->clock->now();
    curl_off_t moved = downloaded + uploaded + t->headerBytes;
    if (moved != t->lastBytes) {
        t->lastBytes = moved;
        t->lastProgress = now;
        return 0;
    }
    if (now - t->lastProgress < t->idleTimeout) return 0;
    t->idledOut = true;
    return 1;  // aborts the transfer
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<SessionTask*>(user);
    size_t len = size * n;
    t->headerBytes += curl_off_t(len);
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response head (after an interim 1xx): only the last one counts.
        t->response.headers.clear();
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
}

// Adds the extra trust anchors to the store libcurl has already filled from the system.
CURLcode onSslContext(CURL*, void* sslctx, void* arg) {
    auto* settings = static_cast<const UrlSessionSettings*>(arg);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (const auto& file : settings->extraCAFiles) {
        BIO* bio = BIO_new_file(file.c_str(), "r");
        if (!bio) continue;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);  // a duplicate is harmless
            X509_free(cert);
        }
        BIO_free(bio);
    }
    ERR_clear_error();
    return CURLE_OK;
}

}  // namespace

void SessionTask::resume() {
    auto i = impl.lock();
    if (!i || resumed.exchange(true)) return;
    bool stopping = false;
    {
        std::lock_guard lock(i->mutex);
        stopping = i->stopping;
        if (!stopping) i->toAdd.push_back(self.lock());
    }
    if (stopping) {
        // The session is going away: there is no thread left to answer on.
        if (!settled.exchange(true)) i->finish(self.lock(), UrlResult{std::nullopt, cancelledError()});
        return;
    }
    i->wake();
}

void UrlSession::Impl::finish(const std::shared_ptr<SessionTask>& task, UrlResult result) {
    auto completion = std::move(task->completion);
    if (completion) completion(std::move(result));
}

void UrlSession::Impl::run() {
    for (;;) {
        std::vector<std::shared_ptr<SessionTask>> adds, cancels;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            adds.swap(toAdd);
            cancels.swap(toCancel);
        }
        for (auto& t : cancels) {
            if (active.erase(t->easy)) curl_multi_remove_handle(multi, t->easy);
            finish(t, UrlResult{std::nullopt, cancelledError()});
        }
        for (auto& t : adds) {
            if (t->settled) continue;  // cancelled before it started; its cancel ran above
            t->lastProgress = t->clock->now();  // idle from the moment the transfer starts
            curl_multi_add_handle(multi, t->easy);
            active.emplace(t->easy, t);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active.find(msg->easy_handle);
            if (it == active.end()) continue;
            auto t = std::move(it->second);
            active.erase(it);
            curl_multi_remove_handle(multi, t->easy);
            CURLcode code = msg->data.result;
            if (t->settled.exchange(true)) continue;
            UrlResult result;
            if (code != CURLE_OK) {
                std::string text = t->tooLarge ? "response body too large" : curl_easy_strerror(code);
                if (t->errbuf[0] && !t->tooLarge) text += std::string(": ") + t->errbuf;
                if (t->idledOut) {
                    code = CURLE_OPERATION_TIMEDOUT;
                    text = "no progress within the time-out";
                }
                result.error = Error{kUrlSessionErrorDomain, int(code), text};
            } else {
                long status = 0;
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
                t->response.statusCode = int(status);
                result.response = std::move(t->response);
            }
            finish(t, std::move(result));
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Stopping: tasks still running end as cancelled.
    for (auto& [easy, t] : active) {
        curl_multi_remove_handle(multi, easy);
        // Also a task whose cancel() came after the stop: its completion is still owed.
        t->settled = true;
        finish(t, UrlResult{std::nullopt, cancelledError()});
    }
    active.clear();
}

UrlSession::UrlSession(UrlSessionSettings settings) : impl_(std::make_shared<Impl>()) {
    globalInit();
    impl_->settings = std::move(settings);
    impl_->multi = curl_multi_init();
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 32L);
    std::promise<void> started;
    auto ready = started.get_future();
    impl_->thread = std::thread([impl = impl_, &started] {
        impl->threadId = std::this_thread::get_id();
        started.set_value();
        impl->run();
        if (impl->detached) impl->finishAfterRun();
    });
    ready.wait();
}

// After the loop has ended: completions still owed, then the multi handle.
void UrlSession::Impl::finishAfterRun() {
    std::vector<std::shared_ptr<SessionTask>> pending, cancelled;
    {
        std::lock_guard lock(mutex);
        pending.swap(toAdd);
        cancelled.swap(toCancel);
    }
    // Cancelled just before the end: settled by cancel(), still owed their completion.
    for (auto& t : cancelled) finish(t, UrlResult{std::nullopt, cancelledError()});
    for (auto& t : pending)
        if (!t->settled.exchange(true)) finish(t, UrlResult{std::nullopt, cancelledError()});
    curl_multi_cleanup(multi);
    multi = nullptr;
}

UrlSession::~UrlSession() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    if (isSessionThread()) {
        // The last owner went away inside a completion: the loop ends once it returns, and
        // the thread finishes up on its own.
        impl_->detached = true;
        impl_->thread.detach();
        return;
    }
    curl_multi_wakeup(impl_->multi);
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->finishAfterRun();
}

bool UrlSession::isSessionThread() const { return std::this_thread::get_id() == impl_->threadId; }

std::shared_ptr<UrlDataTask> UrlSession::dataTask(const WebRequest& request, Completion completion) {
    auto t = std::make_shared<SessionTask>();
    t->self = t;
    t->impl = impl_;
    t->completion = std::move(completion);
    t->maxBody = impl_->settings.maxBodyBytes;
    t->easy = curl_easy_init();
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &impl_->settings);
    if (!impl_->settings.useEnvironmentProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    auto timeout = request.timeout.count() > 0 ? request.timeout : impl_->settings.timeoutForRequest;
    // An idle time-out, not a cap on the whole transfer: a large page on a slow link that keeps
    // moving is not cut off.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(timeout.count()));
    t->clock = impl_->settings.clock ? impl_->settings.clock : SystemClock::shared();
    t->idleTimeout = timeout;
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());

    const std::string& method = request.method;
    if (request.body) {
        t->requestBody = *request.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->requestBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->requestBody.data());
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HeaderFields fields = request.headers;
    for (const auto& [name, value] : impl_->settings.additionalHeaders)
        if (!headerValue(fields, name)) fields.emplace_back(name, value);
    // No "Expect: 100-continue" round trip; no Content-Type guessed for a body.
    if (!headerValue(fields, "Expect")) t->headerList = curl_slist_append(t->headerList, "Expect:");
    if (request.body && !headerValue(fields, "Content-Type"))
        t->headerList = curl_slist_append(t->headerList, "Content-Type:");
    for (const auto& [name, value] : fields) {
        // Line breaks in a field would split it into two; such a field is not sent.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            continue;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    return t;
}

UrlResult UrlSession::send(const WebRequest& request) {
    std::promise<UrlResult> promise;
    auto future = promise.get_future();
    auto task = dataTask(request, [&promise](UrlResult r) { promise.set_value(std::move(r)); });
    task->resume();
    return future.get();
}

}  // namespace quilvex

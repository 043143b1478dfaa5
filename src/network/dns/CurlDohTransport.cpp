#include "network/dns/CurlDohTransport.h"

#include "network/dns/DnsErrors.h"
#include "platform/Deployment.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilvex::dns {

namespace {

// A DNS message never exceeds 65535 bytes; a longer body is not an answer.
constexpr std::size_t kMaxBody = 65535;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Every certificate of a PEM file as DER; empty when the file is unreadable or holds none.
std::vector<std::string> readCertificatesDer(const std::string& file) {
    std::vector<std::string> out;
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), std::size_t(len));
        OPENSSL_free(der);
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return out;
}

}  // namespace

CurlDohSettings CurlDohSettings::fromDeployment(const Deployment& d) {
    CurlDohSettings s;
    s.url = d.dohURL;
    s.trust.pinnedCertFiles = d.dohPinnedCertFiles;
    return s;
}

struct Request;
class HomeTimer;

struct CurlDohTransport::Impl : std::enable_shared_from_this<CurlDohTransport::Impl> {
    using Clock = std::chrono::steady_clock;
    using TimerMap = std::multimap<Clock::time_point, std::shared_ptr<HomeTimer>>;

    CurlDohSettings settings;
    std::optional<Error> setupError;
    std::vector<std::string> pinnedDer;
    curl_slist* headers = nullptr;
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::vector<std::shared_ptr<Request>> toAdd, toCancel, toCancelStalled;
    std::vector<Queue::Task> tasks;
    TimerMap timers;
    bool stopping = false;

    // Curl thread only.
    std::unordered_map<CURL*, std::shared_ptr<Request>> active;
    std::unordered_set<int> sockets;  // every socket curl has open
    struct Watch {
        int fd;
        std::function<void()> onReadable;
    };
    std::vector<Watch> watches;
    std::thread thread;
    std::thread::id threadId;
    std::shared_ptr<Queue> home;

    bool detached = false;  // set on the curl thread only

    // Easy handles of finished exchanges, options kept, for the next ones: setting a handle
    // up costs more than the exchange's own bookkeeping.
    std::mutex poolMutex;
    std::vector<CURL*> idleEasy;
    bool poolClosed = false;
    CURL* takeEasy() {
        std::lock_guard lock(poolMutex);
        if (idleEasy.empty()) return nullptr;
        CURL* e = idleEasy.back();
        idleEasy.pop_back();
        return e;
    }
    void recycle(CURL* e) {
        {
            std::lock_guard lock(poolMutex);
            if (!poolClosed && idleEasy.size() < 64) {
                idleEasy.push_back(e);
                return;
            }
        }
        curl_easy_cleanup(e);
    }
    CURL* makeEasy();

    void run();
    void cleanup();
    void shutDownConnectionOf(const Request& r);
    // Work handed over from the curl thread itself is picked up before the next poll; from
    // any other thread the poll is woken.
    void wake() {
        if (std::this_thread::get_id() != threadId) curl_multi_wakeup(multi);
    }
    // 0 when work is already waiting, else until the next timer, at most a second.
    int pollTimeoutMs() {
        std::lock_guard lock(mutex);
        if (!toAdd.empty() || !toCancel.empty() || !toCancelStalled.empty() || !tasks.empty()) return 0;
        if (timers.empty()) return 1000;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
        return int(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 1000));
    }
};

// A timer of the home queue. Cancelling takes it out of the map, so hard time-outs that
// almost never fire do not pile up under load.
class HomeTimer final : public Cancellable {
public:
    HomeTimer(std::weak_ptr<CurlDohTransport::Impl> impl, Queue::Task task)
        : task(std::move(task)), impl_(std::move(impl)) {}
    void cancel() override {
        auto impl = impl_.lock();
        if (!impl) return;
        Queue::Task dropped;  // its captures go after the lock is released
        {
            std::lock_guard lock(impl->mutex);
            if (!scheduled) return;
            scheduled = false;
            impl->timers.erase(where);
            dropped = std::move(task);
        }
    }

    Queue::Task task;
    // Under the transport's mutex.
    bool scheduled = false;
    CurlDohTransport::Impl::TimerMap::iterator where;

private:
    std::weak_ptr<CurlDohTransport::Impl> impl_;
};

class HomeQueue final : public Queue {
public:
    explicit HomeQueue(std::weak_ptr<CurlDohTransport::Impl> impl) : impl_(std::move(impl)) {}
    const std::string& label() const override { return label_; }
    void async(Task task) override {
        auto impl = impl_.lock();
        if (!impl) return;
        {
            std::lock_guard lock(impl->mutex);
            if (impl->stopping) return;
            impl->tasks.push_back(std::move(task));
        }
        impl->wake();
    }
    std::shared_ptr<Cancellable> asyncAfter(Duration delay, Task task) override {
        auto impl = impl_.lock();
        auto timer = std::make_shared<HomeTimer>(impl_, std::move(task));
        if (!impl) return timer;
        {
            std::lock_guard lock(impl->mutex);
            if (impl->stopping) return timer;
            timer->where = impl->timers.emplace(CurlDohTransport::Impl::Clock::now() + delay, timer);
            timer->scheduled = true;
        }
        impl->wake();
        return timer;
    }
    bool isCurrent() const override {
        auto impl = impl_.lock();
        return impl && std::this_thread::get_id() == impl->threadId;
    }

private:
    std::weak_ptr<CurlDohTransport::Impl> impl_;
    std::string label_ = "CurlDohTransport.home";
};

struct Request final : DohTransport::Exchange {
    std::weak_ptr<CurlDohTransport::Impl> impl;
    CURL* easy = nullptr;
    Bytes body;
    Bytes response;
    DohTransport::Completion done;
    std::atomic<bool> settled{false};
    char errbuf[CURL_ERROR_SIZE] = {};
    std::weak_ptr<Request> self;
    int localPort = 0;  // of the connection the request went down; curl thread only

    ~Request() override;
    void cancel() override { cancelInto(&CurlDohTransport::Impl::toCancel); }
    void cancelStalled() override { cancelInto(&CurlDohTransport::Impl::toCancelStalled); }

private:
    void cancelInto(std::vector<std::shared_ptr<Request>> CurlDohTransport::Impl::*list) {
        if (settled.exchange(true)) return;
        auto i = impl.lock();
        auto me = self.lock();
        if (!i || !me) return;
        {
            std::lock_guard lock(i->mutex);
            ((*i).*list).push_back(std::move(me));
        }
        i->wake();
    }
};

Request::~Request() {
    if (!easy) return;
    // Only handles that left the multi handle come here (the loop holds the active ones).
    if (auto i = impl.lock())
        i->recycle(easy);
    else
        curl_easy_cleanup(easy);
}

namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Request*>(user);
    size_t len = size * n;
    if (r->response.size() + len > kMaxBody) return 0;  // aborts the transfer
    r->response.insert(r->response.end(), data, data + len);
    return len;
}

// The server's own certificate must equal one of the pinned ones.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
    auto* impl = static_cast<CurlDohTransport::Impl*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) {
        unsigned char* der = nullptr;
        int len = i2d_X509(leaf, &der);
        bool match = false;
        if (len > 0) {
            std::string_view got(reinterpret_cast<char*>(der), std::size_t(len));
            match = std::any_of(impl->pinnedDer.begin(), impl->pinnedDer.end(),
                                [&](const std::string& p) { return p == got; });
        }
        OPENSSL_free(der);
        if (match) return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// Remembers which connection a request goes down, by its local port.
int onPrerequest(void* user, char*, char*, int, int localPort) {
    static_cast<Request*>(user)->localPort = localPort;
    return CURL_PREREQFUNC_OK;
}

// Sockets are opened and closed here so that the transport knows them: a stalled one is shut
// down by hand (see shutDownConnectionOf).
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) static_cast<CurlDohTransport::Impl*>(user)->sockets.insert(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

int onCloseSocket(void* user, curl_socket_t fd) {
    static_cast<CurlDohTransport::Impl*>(user)->sockets.erase(fd);
    return ::close(fd);
}

// Called only when the server sends a certificate request: we have no client identity
// to offer, and a DoH server that wants one is not the one we trust. Fails the handshake.
int refuseClientCertificate(SSL*, void*) { return 0; }

CURLcode onSslContext(CURL*, void* sslctx, void* arg) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    auto* impl = static_cast<CurlDohTransport::Impl*>(arg);
    SSL_CTX_set_cert_cb(ctx, refuseClientCertificate, nullptr);
    if (!impl->pinnedDer.empty()) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, verifyPinned, impl);
    }
    return CURLE_OK;
}

}  // namespace

void CurlDohTransport::Impl::run() {
    std::vector<curl_waitfd> waitfds;
    for (;;) {
        std::vector<Queue::Task> due;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            due.swap(tasks);
            auto now = Clock::now();
            while (!timers.empty() && timers.begin()->first <= now) {
                auto& timer = *timers.begin()->second;
                timer.scheduled = false;
                due.push_back(std::move(timer.task));
                timers.erase(timers.begin());
            }
        }
        for (auto& task : due)
            if (task) task();
        due.clear();
        // Taken after the tasks, which may have posted exchanges or cancellations of their own.
        std::vector<std::shared_ptr<Request>> adds, cancels, stalled;
        {
            std::lock_guard lock(mutex);
            adds.swap(toAdd);
            cancels.swap(toCancel);
            stalled.swap(toCancelStalled);
        }
        for (auto& r : stalled) {
            if (active.count(r->easy)) shutDownConnectionOf(*r);
            cancels.push_back(std::move(r));
        }
        for (auto& r : cancels) {
            if (active.erase(r->easy)) curl_multi_remove_handle(multi, r->easy);
        }
        for (auto& r : adds) {
            if (r->settled) continue;
            curl_multi_add_handle(multi, r->easy);
            active.emplace(r->easy, r);
        }
        adds.clear();
        cancels.clear();
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode result = msg->data.result;
            auto it = active.find(easy);
            if (it == active.end()) continue;
            auto r = std::move(it->second);
            active.erase(it);
            curl_multi_remove_handle(multi, easy);
            if (r->settled.exchange(true)) continue;
            DohResponse resp;
            if (result != CURLE_OK) {
                std::string msgText = curl_easy_strerror(result);
                if (r->errbuf[0]) msgText += std::string(": ") + r->errbuf;
                resp.transportError = Error{"CURLError", int(result), msgText};
            } else {
                long code = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
                resp.status = int(code);
                resp.body = std::move(r->response);
            }
            auto done = std::move(r->done);
            r.reset();
            if (done) done(std::move(resp));
        }

        int timeoutMs = pollTimeoutMs();
        waitfds.clear();
        for (const auto& w : watches) waitfds.push_back(curl_waitfd{w.fd, CURL_WAIT_POLLIN, 0});
        curl_multi_poll(multi, waitfds.empty() ? nullptr : waitfds.data(), unsigned(waitfds.size()), timeoutMs,
                        nullptr);
        for (const auto& fired : waitfds) {
            if (!(fired.revents & (CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI))) continue;
            // A callback may unwatch itself or another socket: look the watch up afresh.
            auto it = std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.fd == fired.fd; });
            if (it == watches.end()) continue;
            auto onReadable = it->onReadable;
            onReadable();
        }
    }
}

// Ends the TCP connection under a stalled exchange. Removing a stalled HTTP/2 stream alone
// keeps its connection for reuse, and on a black-holed path the kernel keeps it for minutes.
// After the shutdown curl finds the socket at end of file: the streams still on it fail at once
// and the connection is never picked again.
void CurlDohTransport::Impl::shutDownConnectionOf(const Request& r) {
    if (r.localPort == 0) return;  // still connecting: removing the request ends that connection
    for (int fd : sockets) {
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        int port = 0;
        if (local.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
        if (local.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);
        if (port == r.localPort) ::shutdown(fd, SHUT_RDWR);
    }
}

CurlDohTransport::CurlDohTransport(CurlDohSettings settings) : impl_(std::make_shared<Impl>()) {
    globalInit();
    impl_->settings = std::move(settings);
    for (const auto& file : impl_->settings.trust.pinnedCertFiles) {
        auto certs = readCertificatesDer(file);
        if (certs.empty()) {
            impl_->setupError = certificatePoolError();
            break;
        }
        impl_->pinnedDer.insert(impl_->pinnedDer.end(), certs.begin(), certs.end());
    }
    if (!impl_->settings.trust.caFile.empty() && readCertificatesDer(impl_->settings.trust.caFile).empty())
        impl_->setupError = certificatePoolError();
    impl_->headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
    impl_->multi = curl_multi_init();
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, 64L);
    impl_->home = std::make_shared<HomeQueue>(impl_);
    std::promise<void> started;
    auto ready = started.get_future();
    impl_->thread = std::thread([impl = impl_, &started] {
        impl->threadId = std::this_thread::get_id();
        started.set_value();
        impl->run();
        if (impl->detached) impl->cleanup();
    });
    ready.wait();
}

CurlDohTransport::~CurlDohTransport() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->toAdd.clear();
        impl_->toCancel.clear();
        impl_->toCancelStalled.clear();
    }
    if (std::this_thread::get_id() == impl_->threadId) {
        // The last reference went away in work running on the transport's own thread: the
        // loop ends once that work returns, and the thread cleans up after itself.
        impl_->detached = true;
        impl_->thread.detach();
        return;
    }
    curl_multi_wakeup(impl_->multi);
    impl_->thread.join();
    impl_->cleanup();
}

void CurlDohTransport::Impl::cleanup() {
    // What the home queue still held is dropped after the loop has ended.
    std::vector<Queue::Task> pending;
    TimerMap pendingTimers;
    {
        std::lock_guard lock(mutex);
        pending.swap(tasks);
        pendingTimers.swap(timers);
        for (auto& [due, timer] : pendingTimers) timer->scheduled = false;
    }
    pending.clear();
    pendingTimers.clear();
    watches.clear();
    for (auto& [easy, r] : active) {
        r->settled = true;
        curl_multi_remove_handle(multi, easy);
    }
    active.clear();
    {
        std::lock_guard lock(poolMutex);
        poolClosed = true;
        for (CURL* e : idleEasy) curl_easy_cleanup(e);
        idleEasy.clear();
    }
    curl_multi_cleanup(multi);
    multi = nullptr;
    curl_slist_free_all(headers);
    headers = nullptr;
}

std::optional<Error> CurlDohTransport::setupError() const { return impl_->setupError; }

std::shared_ptr<Queue> CurlDohTransport::homeQueue() { return impl_->home; }

void CurlDohTransport::watchReadable(int fd, std::function<void()> onReadable) {
    unwatch(fd);
    impl_->watches.push_back({fd, std::move(onReadable)});
}

void CurlDohTransport::unwatch(int fd) {
    auto& w = impl_->watches;
    auto it = std::find_if(w.begin(), w.end(), [&](const Impl::Watch& x) { return x.fd == fd; });
    // The loop calls a copy of the callback, so one may unwatch itself.
    if (it != w.end()) w.erase(it);
}

// The options every exchange shares; the per-exchange ones are set in post().
CURL* CurlDohTransport::Impl::makeEasy() {
    const auto& s = settings;
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The endpoint is an address of its own: no proxy from the environment in between.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, s.requestTimeoutMs);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     s.http == CurlDohSettings::Http::Version2 ? long(CURL_HTTP_VERSION_2TLS)
                                                               : long(CURL_HTTP_VERSION_1_1));
    // PIPEWAIT (set per exchange) waits for the open HTTP/2 connection rather than opening a
    // second one beside it.
    if (!s.reuseConnections) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // A pinned certificate is the server's whole identity; otherwise the chain must be
    // valid for the address in the URL.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, pinnedDer.empty() ? 2L : 0L);
    if (!s.trust.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, s.trust.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrerequest);
    return e;
}

std::shared_ptr<DohTransport::Exchange> CurlDohTransport::post(Bytes query, Completion done, Connection connection) {
    auto r = std::make_shared<Request>();
    r->self = r;
    r->impl = impl_;
    r->body = std::move(query);
    r->done = std::move(done);
    CURL* e = impl_->takeEasy();
    if (!e) e = impl_->makeEasy();
    r->easy = e;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r->body.data()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(r->body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    curl_easy_setopt(e, CURLOPT_PREREQDATA, r.get());
    const bool fresh = connection == Connection::Fresh || !impl_->settings.reuseConnections;
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    // Not waiting for the connection in use: that is the one a retry does not trust.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, fresh ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return r;
        impl_->toAdd.push_back(r);
    }
    impl_->wake();
    return r;
}

}  // namespace quilvex::dns

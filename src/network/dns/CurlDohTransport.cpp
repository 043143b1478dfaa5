#include "network/dns/CurlDohTransport.h"

#include "network/dns/CurlMultiLoop.h"

#include "network/dns/DnsErrors.h"
#include "platform/Deployment.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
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

struct CurlDohTransport::Impl : std::enable_shared_from_this<CurlDohTransport::Impl> {
    CurlDohSettings settings;
    std::optional<Error> setupError;
    std::vector<std::string> pinnedDer;
    curl_slist* headers = nullptr;
    std::shared_ptr<CurlMultiLoop> loop;

    // Loop thread only.
    std::unordered_set<int> sockets;  // every socket curl has open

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

    void shutDownConnectionOf(const Request& r);
    void releaseHandles();
};

struct Request final : CurlTransfer, DohTransport::Exchange {
    std::weak_ptr<CurlDohTransport::Impl> impl;
    std::weak_ptr<CurlMultiLoop> loop;
    Bytes body;
    Bytes response;
    DohTransport::Completion done;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::weak_ptr<Request> self;
    int localPort = 0;  // of the connection the request went down; loop thread only

    ~Request() override;
    void cancel() override { cancelOnLoop(false); }
    void cancelStalled() override { cancelOnLoop(true); }

    // On the loop thread, the loop's reference handed over.
    static void finished(std::shared_ptr<CurlTransfer> transfer, CURLcode result);

private:
    void cancelOnLoop(bool stalled) {
        if (settled.exchange(true)) return;
        auto l = loop.lock();
        auto me = self.lock();
        if (!l || !me) return;
        l->cancel(std::move(me), stalled);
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

void Request::finished(std::shared_ptr<CurlTransfer> transfer, CURLcode result) {
    auto r = std::static_pointer_cast<Request>(std::move(transfer));
    DohResponse resp;
    if (result != CURLE_OK) {
        std::string msgText = curl_easy_strerror(result);
        if (r->errbuf[0]) msgText += std::string(": ") + r->errbuf;
        resp.transportError = Error{"CURLError", int(result), msgText};
    } else {
        long code = 0;
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
        resp.status = int(code);
        resp.body = std::move(r->response);
    }
    auto done = std::move(r->done);
    // The request goes (and its easy handle back to the pool) before the completion, which may
    // post the next exchange.
    r.reset();
    if (done) done(std::move(resp));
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
    std::weak_ptr<Impl> weak = impl_;
    CurlMultiLoop::Hooks hooks;
    hooks.finished = &Request::finished;
    hooks.stalled = [weak](CurlTransfer& t) {
        if (auto impl = weak.lock()) impl->shutDownConnectionOf(static_cast<Request&>(t));
    };
    hooks.cleanedUp = [weak] {
        if (auto impl = weak.lock()) impl->releaseHandles();
    };
    impl_->loop = std::make_shared<CurlMultiLoop>("CurlDohTransport.home", std::move(hooks));
    curl_multi_setopt(impl_->loop->multi(), CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(impl_->loop->multi(), CURLMOPT_MAXCONNECTS, 64L);
    // The thread keeps the transport's state (trust, pool, sockets) for as long as curl may use it.
    impl_->loop->start(impl_);
}

// When the last reference goes away in work running on the transport's own thread, the loop
// ends once that work returns and the thread cleans up after itself.
CurlDohTransport::~CurlDohTransport() { impl_->loop->stop(); }

void CurlDohTransport::close() { impl_->loop->stop(); }

// Runs once the loop has let go of its exchanges, before the multi handle goes.
void CurlDohTransport::Impl::releaseHandles() {
    {
        std::lock_guard lock(poolMutex);
        poolClosed = true;
        for (CURL* e : idleEasy) curl_easy_cleanup(e);
        idleEasy.clear();
    }
    curl_slist_free_all(headers);
    headers = nullptr;
}

std::optional<Error> CurlDohTransport::setupError() const { return impl_->setupError; }

std::shared_ptr<Queue> CurlDohTransport::homeQueue() { return impl_->loop->queue(); }

void CurlDohTransport::watchReadable(int fd, std::function<void()> onReadable) {
    impl_->loop->watchReadable(fd, std::move(onReadable));
}

void CurlDohTransport::unwatch(int fd) { impl_->loop->unwatch(fd); }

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
    r->loop = impl_->loop;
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
    impl_->loop->add(r);
    return r;
}

}  // namespace quilvex::dns

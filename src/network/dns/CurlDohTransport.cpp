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
#include <mutex>
#include <thread>
#include <unordered_map>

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

struct CurlDohTransport::Impl {
    CurlDohSettings settings;
    std::optional<Error> setupError;
    std::vector<std::string> pinnedDer;
    curl_slist* headers = nullptr;
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::vector<std::shared_ptr<Request>> toAdd, toCancel;
    bool stopping = false;

    // Curl thread only.
    std::unordered_map<CURL*, std::shared_ptr<Request>> active;
    std::thread thread;

    void run();
    void wake() { curl_multi_wakeup(multi); }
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

    ~Request() override {
        if (easy) curl_easy_cleanup(easy);
    }
    void cancel() override {
        if (settled.exchange(true)) return;
        auto i = impl.lock();
        auto me = self.lock();
        if (!i || !me) return;
        {
            std::lock_guard lock(i->mutex);
            i->toCancel.push_back(std::move(me));
        }
        i->wake();
    }
};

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
    for (;;) {
        std::vector<std::shared_ptr<Request>> adds, cancels;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            adds.swap(toAdd);
            cancels.swap(toCancel);
        }
        for (auto& r : cancels) {
            if (active.erase(r->easy)) curl_multi_remove_handle(multi, r->easy);
        }
        for (auto& r : adds) {
            if (r->settled) continue;
            curl_multi_add_handle(multi, r->easy);
            active.emplace(r->easy, r);
        }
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
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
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
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

CurlDohTransport::~CurlDohTransport() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->toAdd.clear();
        impl_->toCancel.clear();
    }
    impl_->wake();
    impl_->thread.join();
    for (auto& [easy, r] : impl_->active) {
        r->settled = true;
        curl_multi_remove_handle(impl_->multi, easy);
    }
    impl_->active.clear();
    curl_multi_cleanup(impl_->multi);
    curl_slist_free_all(impl_->headers);
}

std::optional<Error> CurlDohTransport::setupError() const { return impl_->setupError; }

std::shared_ptr<DohTransport::Exchange> CurlDohTransport::post(Bytes query, Completion done) {
    auto r = std::make_shared<Request>();
    r->self = r;
    r->impl = impl_;
    r->body = std::move(query);
    r->done = std::move(done);
    const auto& s = impl_->settings;
    CURL* e = r->easy = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The endpoint is an address of its own: no proxy from the environment in between.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r->body.data()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(r->body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl_->headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, s.requestTimeoutMs);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     s.http == CurlDohSettings::Http::Version2 ? long(CURL_HTTP_VERSION_2TLS)
                                                               : long(CURL_HTTP_VERSION_1_1));
    // Wait for the open HTTP/2 connection rather than opening a second one beside it.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (!s.reuseConnections) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // A pinned certificate is the server's whole identity; otherwise the chain must be
    // valid for the address in the URL.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, impl_->pinnedDer.empty() ? 2L : 0L);
    if (!s.trust.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, s.trust.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, impl_.get());
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return r;
        impl_->toAdd.push_back(r);
    }
    impl_->wake();
    return r;
}

}  // namespace quilvex::dns

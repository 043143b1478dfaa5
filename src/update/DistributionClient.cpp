/*
 * Fetches small texts and the release archive through libcurl, with the archive written into a
 * partial file that later attempts continue. Every transfer starts from makeEasy, which fixes the
 * protocols, proxy use, redirects, timeouts and certificate checks. downloadAttempt reads the
 * resume record and asks for the missing range. It then hands one Transfer to four callbacks:
 * onHeader collects the status and validators of each response head, onBody opens the partial file
 * on the first body byte and appends to it, and onProgress polls the cancel flag and reports. The
 * result decides whether the partial file and the record stay for the next attempt or are deleted.
 */
#include "update/DistributionClient.h"

#include "platform/Files.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

// curl_global_init runs a single time, before the first handle is made, whichever thread gets
// there first.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Adds the deployment's CA certificates to the connection's trust store (beside the system's).
CURLcode addTrustAnchors(CURL*, void* sslCtx, void* user) {
    // `user` is the caFiles vector that makeEasy registers. Every certificate in each PEM file
    // joins the store the handshake verifies against. A file that cannot be opened fails the
    // connection.
    const auto* files = static_cast<const std::vector<std::string>*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    for (const auto& file : *files) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
        if (!bio) return CURLE_SSL_CACERT_BADFILE;
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            // The store keeps its own reference, so this copy is freed.
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
    }
    return CURLE_OK;
}

// A null handle is returned as it is, and each caller checks it before setting options.
Easy makeEasy(const std::string& url, const DistributionSettings& s) {
    initCurlOnce();
    Easy e(curl_easy_init(), curl_easy_cleanup);
    if (!e) return e;
    curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
    // Redirects are off as well, so no answer can switch to a scheme outside this list.
    curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, s.allowHttp ? "http,https" : "https");
    // Keeps libcurl from using signals for its timeouts, which matters when transfers run off the
    // main thread.
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string turns off every proxy, including one named in the environment.
    curl_easy_setopt(e.get(), CURLOPT_PROXY, "");
    // A 3xx answer is not followed. Its status then fails fetchText, and downloadAttempt reports
    // it as an HTTP status.
    curl_easy_setopt(e.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.requestTimeout.count()));
    // Together with the next line, a transfer slower than 1 byte per second for requestTimeout
    // seconds (300 by default) ends as a timeout. downloadAttempt counts that as a lost
    // connection.
    curl_easy_setopt(e.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.requestTimeout.count()));
    curl_easy_setopt(e.get(), CURLOPT_TIMEOUT, static_cast<long>(s.transferTimeout.count()));
    curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.caFiles.empty()) {
        curl_easy_setopt(e.get(), CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
        // Points into the settings, which live for the whole of each call that uses the handle.
        curl_easy_setopt(e.get(), CURLOPT_SSL_CTX_DATA, &s.caFiles);
    }
    return e;
}

struct TextSink {
    std::string body;
    std::size_t limit;
};

std::size_t onText(char* p, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    // Returning fewer bytes than offered makes curl stop with a write error, so an oversized body
    // fails instead of being cut. With a limit of 4096, 4000 bytes held and 200 arriving, the
    // callback returns 0.
    if (sink->body.size() + size * n > sink->limit) return 0;
    sink->body.append(p, size * n);
    return size * n;
}

struct ResumeRecord {
    std::string url, validator;
};

// The first line is the URL and the second is the validator. An empty URL gives nullopt. A missing
// second line leaves the validator empty, and the resume then goes without If-Range.
std::optional<ResumeRecord> readRecord(const fs::path& file) {
    auto text = readFile(file);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    ResumeRecord r;
    if (!std::getline(in, r.url) || r.url.empty()) return std::nullopt;
    std::getline(in, r.validator);
    return r;
}

// Lowercases ASCII letters only, whatever the locale; it is used for header names and URL schemes.
std::string lowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One transfer: writes the body into the partial file once the answer's status is known.
struct Transfer {
    fs::path partial;
    fs::path record;
    std::string url;
    std::uint64_t offset = 0;  // bytes already in the partial file
    long status = 0;           // of the last response head
    std::string etag, lastModified;
    std::FILE* out = nullptr;
    bool opened = false;
    bool refused = false;  // an answer that is neither 200 nor a matching 206
    // The bytes that precede this answer's body: offset on a 206, 0 on a 200. The progress figures
    // and the size limit count from here.
    std::uint64_t base = 0;
    // The limit applies to the whole file, not to this answer alone.
    std::uint64_t maxBytes = 0;
    std::uint64_t received = 0;  // body bytes of this answer
    bool oversized = false;
    const DownloadProgress* progress = nullptr;
    const std::atomic<bool>* cancelled = nullptr;

    // Closes the file only when downloadAttempt has not already done so.
    ~Transfer() {
        if (out) std::fclose(out);
    }

    // Called on the first body byte, when the status and validators of the final head are known.
    bool open() {
        opened = true;
        int fd = -1;
        // A 206 reuses the partial file only if it is a regular file, owned by the effective user
        // and exactly `offset` bytes long. Otherwise the write fails and so does the attempt.
        if (status == 206) {
            base = offset;
            fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            struct stat st {};
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                            static_cast<std::uint64_t>(st.st_size) != offset)) {
                ::close(fd);
                fd = -1;
            }
        } else if (status == 200) {
            base = 0;  // the whole file again (no range support, or it changed)
            ::unlink(partial.c_str());
            fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } else {
            // This includes status -1 from a mismatched Content-Range, so no byte of such an
            // answer is written.
            refused = true;
            return false;
        }
        if (fd < 0) return false;
        out = ::fdopen(fd, status == 206 ? "ab" : "wb");
        if (!out) {
            ::close(fd);
            return false;
        }
        // Recorded before any byte lands, so a crash mid-way still leaves usable resume data.
        std::string validator = !etag.empty() ? etag : lastModified;
        return writeFileAtomically(record, url + "\n" + validator + "\n", 0600);
    }
};

// curl passes every header line of every response head, including interim ones. Each status line
// therefore resets the validators of the head before it.
std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->etag.clear();
        t->lastModified.clear();
        auto sp = line.find(' ');
        // "HTTP/1.1 206 Partial Content" gives 206 and "HTTP/2 200" gives 200.
        t->status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        auto name = lowerCase(line.substr(0, colon));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "etag") t->etag = value;
        if (name == "last-modified") t->lastModified = value;
        if (name == "content-range" && t->status == 206) {
            // "bytes <first>-<last>/<size>": the part must start where our bytes end.
            auto first = value.find(' ');
            // With offset 1000, "bytes 1000-4999/5000" passes. "bytes 0-4999/5000" sets status -1,
            // so open() refuses the body.
            if (first == std::string::npos || std::strtoull(value.c_str() + first + 1, nullptr, 10) != t->offset)
                t->status = -1;
        }
    }
    return size * n;
}

// If opening fails, returning 0 ends the transfer with a write error. A short fwrite count does
// the same.
std::size_t onBody(char* p, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->opened && !t->open()) return 0;
    t->received += size * n;
    // With maxBytes 5000 and base 1000, receiving 4001 bytes gives 5001, so the attempt fails as
    // oversized.
    if (t->base + t->received > t->maxBytes) {
        t->oversized = true;
        return 0;
    }
    return std::fwrite(p, 1, size * n, t->out);
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled->load()) return 1;
    if (t->opened && !t->refused && *t->progress) {
        std::optional<std::uint64_t> total;
        // dltotal counts only this answer's body, and is 0 when unknown. After 1000 resumed bytes
        // and 4000 announced, the total is 5000.
        if (dltotal > 0) total = t->base + static_cast<std::uint64_t>(dltotal);
        (*t->progress)(t->base + static_cast<std::uint64_t>(dlnow), total);
    }
    return 0;
}

int onTextProgress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

// These codes keep the resume data, and the low-speed stall counts as a timeout.
bool connectionLost(CURLcode c) {
    return c == CURLE_PARTIAL_FILE || c == CURLE_RECV_ERROR || c == CURLE_SEND_ERROR || c == CURLE_GOT_NOTHING ||
           c == CURLE_OPERATION_TIMEDOUT;
}

}  // namespace

DistributionClient::DistributionClient(DistributionSettings settings, fs::path updateDir)
    : settings_(std::move(settings)), updateDir_(std::move(updateDir)) {}

bool DistributionClient::allowedURL(const std::string& url) const {
    auto scheme = lowerCase(url.substr(0, url.find("://")));
    return url.find("://") != std::string::npos && (scheme == "https" || (settings_.allowHttp && scheme == "http"));
}

std::optional<std::string> DistributionClient::fetchText(const std::string& url, std::size_t maxBytes,
                                                        const std::atomic<bool>* cancelled) const {
    if (!allowedURL(url)) return std::nullopt;
    auto e = makeEasy(url, settings_);
    if (!e) return std::nullopt;
    TextSink sink{{}, maxBytes};
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, onText);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &sink);
    if (cancelled) {
        curl_easy_setopt(e.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e.get(), CURLOPT_XFERINFOFUNCTION, onTextProgress);
        // curl takes a plain pointer here, and onTextProgress only reads through it.
        curl_easy_setopt(e.get(), CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancelled));
    }
    long status = 0;
    if (curl_easy_perform(e.get()) != CURLE_OK) return std::nullopt;
    curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
    // Any other status gives nullopt, even with a body.
    if (status != 200) return std::nullopt;
    return sink.body;
}

fs::path DistributionClient::partialFileFor(const fs::path& destination) {
    fs::path p = destination;
    // For "dir/archive.tar.gz" this gives "dir/archive.tar.gz.part".
    p += ".part";
    return p;
}

void DistributionClient::discardResumeData(const fs::path& destination) const {
    std::error_code ec;
    // Errors are ignored, so missing files are fine.
    fs::remove(resumeRecordFile(), ec);
    fs::remove(partialFileFor(destination), ec);
}

AttemptResult DistributionClient::downloadAttempt(const std::string& url, const fs::path& destination,
                                                  const DownloadProgress& progress,
                                                  const std::atomic<bool>& cancelled,
                                                  std::uint64_t maxBytes) const {
    if (!allowedURL(url)) return {AttemptOutcome::failed, "the distribution URL must use https"};
    Transfer t;
    t.partial = partialFileFor(destination);
    t.record = resumeRecordFile();
    t.url = url;
    t.progress = &progress;
    t.cancelled = &cancelled;
    t.maxBytes = maxBytes;
    std::string validator;
    std::error_code ec;
    auto record = readRecord(t.record);
    // Resumes only when the record names the same URL and the partial path is itself a regular
    // file; symlink_status does not follow a link.
    if (record && record->url == url && fs::is_regular_file(fs::symlink_status(t.partial, ec))) {
        t.offset = fs::file_size(t.partial, ec);
        if (ec) t.offset = 0;
        validator = record->validator;
    } else {
        // Stale or foreign data is dropped and the attempt starts from byte 0.
        discardResumeData(destination);
    }
    auto e = makeEasy(url, settings_);
    if (!e) return {AttemptOutcome::failed, "no transfer handle"};
    // An open-ended range: "1000-" asks for byte 1000 to the end.
    std::string range = std::to_string(t.offset) + "-";
    // curl does not take ownership of the header list, so it has to stay alive until perform
    // returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    if (t.offset > 0) {
        curl_easy_setopt(e.get(), CURLOPT_RANGE, range.c_str());
        // If the validator no longer matches, the server sends 200 and the whole file, which
        // open() writes in place of the partial one.
        if (!validator.empty()) headers.reset(curl_slist_append(nullptr, ("If-Range: " + validator).c_str()));
        curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    curl_easy_setopt(e.get(), CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e.get(), CURLOPT_XFERINFODATA, &t);
    CURLcode code = curl_easy_perform(e.get());
    // Flushing before the close makes a failed write of buffered bytes count. The result is false
    // when no file was opened.
    bool flushed = t.out && std::fflush(t.out) == 0;
    if (t.out) {
        std::fclose(t.out);
        t.out = nullptr;
    }
    // A cancel keeps the partial file and the record for the next attempt.
    if (code == CURLE_ABORTED_BY_CALLBACK && cancelled.load()) return {AttemptOutcome::cancelled, "cancelled"};
    if (t.oversized) {
        discardResumeData(destination);
        return {AttemptOutcome::failed, "the archive is larger than announced"};
    }
    // Success also needs the partial file to have been opened by this answer.
    if (code == CURLE_OK && (t.status == 200 || t.status == 206) && t.opened && flushed) {
        // The old destination is removed first so the rename can replace it. The record goes away
        // even if the rename fails.
        fs::remove(destination, ec);
        fs::rename(t.partial, destination, ec);
        std::error_code ignored;
        fs::remove(t.record, ignored);
        if (ec) return {AttemptOutcome::failed, "cannot move the download into place"};
        return {AttemptOutcome::done, {}};
    }
    if (code == CURLE_OK && t.offset > 0 && t.status == 416) {
        // Our bytes reach past the file's end: it changed or our copy is bad.
        discardResumeData(destination);
        return {AttemptOutcome::failed, "resume range refused"};
    }
    // A refused answer never wrote its bytes, so a broken connection during it is not worth
    // resuming.
    if (connectionLost(code) && !t.refused) {
        return {AttemptOutcome::connectionLost, curl_easy_strerror(code)};
    }
    discardResumeData(destination);
    if (code == CURLE_OK || t.refused) return {AttemptOutcome::failed, "HTTP status " + std::to_string(t.status)};
    return {AttemptOutcome::failed, curl_easy_strerror(code)};
}

}  // namespace quilvex

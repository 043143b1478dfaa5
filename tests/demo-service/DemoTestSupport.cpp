/*
 * Test helpers for the demo service. makeBundle writes a small app bundle to disk. fetch sends one
 * libcurl request and gathers the status, headers and body into a Fetched. RunningDemo owns a
 * temporary folder, a manual clock and the service it starts in its constructor; siteURL, login
 * and password all read the endpoints and state folder of that running service.
 */
#include "DemoTestSupport.h"

#include "platform/Files.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace quilvex::testing {
namespace fs = std::filesystem;

fs::path makeBundle(const fs::path& dir, const std::string& version) {
    fs::path app = dir / "quilvex.app";
    fs::create_directories(app / "Contents" / "MacOS");
    // The version string goes into CFBundleShortVersionString, and the bundle executable is a
    // shell script written with mode 0755.
    writeFileAtomically(app / "Contents" / "Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                        "  <key>CFBundleShortVersionString</key>\n  <string>" + version + "</string>\n"
                        "  <key>CFBundleVersion</key>\n  <string>1</string>\n</dict>\n</plist>\n");
    writeFileAtomically(app / "Contents" / "MacOS" / "quilvex", "#!/bin/sh\necho quilvex\n", 0755);
    return app;
}

std::string Fetched::header(std::string_view name) const {
    for (const auto& h : headers) {
        // A header matches only if a ':' follows the name directly, so "Set-Cookie2" never matches
        // "Set-Cookie". The name itself is compared case-insensitively, e.g. "Set-Cookie: a=1;
        // Path=/\r\n" gives "a=1; Path=/".
        if (h.size() <= name.size() || h[name.size()] != ':') continue;
        if (!std::equal(name.begin(), name.end(), h.begin(),
                        [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
            continue;
        std::string v = h.substr(name.size() + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        return v;
    }
    // Without a matching header the result is empty.
    return {};
}

namespace {

size_t collectBody(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    // Returning any count other than size * n makes libcurl stop the transfer with an error.
    return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    // Each status line empties the list, so after a redirect only the last response's headers
    // remain. Stored lines still end in "\r\n", and header() strips that.
    if (line.starts_with("HTTP/")) static_cast<std::vector<std::string>*>(out)->clear();
    else if (line != "\r\n") static_cast<std::vector<std::string>*>(out)->push_back(line);
    return size * n;
}

}  // namespace

Fetched fetch(const std::string& url, const std::string& caFile, const FetchOptions& options) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& h : options.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // With CAPATH cleared, only caFile is used for verification. NOPROXY "*" sends every host
    // directly, without a proxy.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    // A POST with an empty body still sends an explicit zero-length body.
    if (!options.body.empty() || options.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(options.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f.headers);
    f.curlError = curl_easy_perform(curl);
    // When the transfer fails, status stays 0 and curlError holds the libcurl code.
    if (f.curlError == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return f;
}

RunningDemo::RunningDemo() {
    demo::DemoOptions o;
    o.stateDir = dir / "state";
    o.bundleDir = makeBundle(dir.path());
    // Port 0 lets the system choose; siteURL reads the chosen port from endpoints().
    o.sitePort = 0;
    o.sitePortFallback = false;
    service = demo::DemoService::start(o, clock);
}

std::string RunningDemo::siteURL(const std::string& path, const std::string& host) const {
    return "https://" + (host.empty() ? service->names().serviceHost() : host) + ":" + std::to_string(e().sitePort) + path;
}

std::string RunningDemo::readPassword(const fs::path& stateDir) {
    // A missing file yields "", and trailing newlines are removed.
    auto text = readFile(stateDir / "demo-password").value_or("");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string RunningDemo::login() {
    FetchOptions o;
    o.method = "POST";
    o.body = "log=demo&pwd=" + password();
    o.headers = {"Content-Type: application/x-www-form-urlencoded"};
    auto f = fetch(siteURL("/index.php/login/"), ca(), o);
    std::string cookie = f.header("Set-Cookie");
    EXPECT_EQ(f.status, 302) << f.body;
    // Keeps only "name=value", e.g. "a=1; Path=/" becomes "a=1". EXPECT_EQ does not stop the test,
    // so a failed login still returns.
    return cookie.substr(0, cookie.find(';'));
}

}  // namespace quilvex::testing

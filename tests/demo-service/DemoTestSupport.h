#pragma once
// What the demo service's tests share: a small built bundle, the service started on port 0
// everywhere, and an HTTPS client (libcurl) that trusts only the demo CA.
#include "DemoService.h"
#include "fakes/ManualClock.h"
#include "fakes/TempDir.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quilvex::testing {

// "quilvex.app" with an Info.plist of version `version` and one executable, in `dir`.
std::filesystem::path makeBundle(const std::filesystem::path& dir, const std::string& version = "1.0");

struct Fetched {
    long status = 0;           // 0: no answer
    int curlError = 0;         // CURLE_OK when an answer came
    std::vector<std::string> headers;  // "Name: value" lines
    std::string body;
    // First header of that name (case-insensitive), without the name.
    std::string header(std::string_view name) const;
};

struct FetchOptions {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    long timeoutMs = 5000;
};

// An HTTPS (or plain HTTP) request, verifying the server against `caFile`. Names of the
// demo domain resolve to 127.0.0.1 in libcurl itself (".localhost").
Fetched fetch(const std::string& url, const std::string& caFile, const FetchOptions& options = {});

// The demo service on ports chosen by the system, with a state folder and a bundle of its own.
struct RunningDemo {
    TempDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<demo::DemoService> service;

    RunningDemo();
    const demo::DemoService::Endpoints& e() const { return service->endpoints(); }
    std::string ca() const { return e().caCert.string(); }
    std::string siteURL(const std::string& path, const std::string& host = "") const;
    std::string password() const { return readPassword(dir / "state"); }
    // The demo account's password as the service keeps it in `stateDir`.
    static std::string readPassword(const std::filesystem::path& stateDir);
    // The login cookie ("name=value") after a successful login.
    std::string login();
};

}  // namespace quilvex::testing

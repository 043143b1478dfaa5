#pragma once
// A DoH server of our own on 127.0.0.1 (HTTPS, HTTP/1.1 with keep-alive) whose answers the
// test scripts: any status, a body or none, or no answer at all. It can ask clients for a
// certificate. Counts connections and requests so tests can see reuse.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::testing {

class ScriptedDohServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool hang = false;  // read the request, never answer
    };
    struct Request {
        std::string method, target, contentType, body;
    };
    using Script = std::function<Reply(const Request&)>;

    ScriptedDohServer(const std::filesystem::path& cert, const std::filesystem::path& key, Script script,
                      bool requestClientCertificate = false);
    ~ScriptedDohServer();

    std::uint16_t port() const;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/dns-query"; }
    std::vector<Request> requests() const;
    int connections() const;        // TLS handshakes that completed
    int failedHandshakes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex::testing

#pragma once
// A blocking HTTP/1.1 client for loopback tests. The target is sent exactly as given, so
// tests can send "..", "%2F" and other raw forms.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quilvex::testing {

struct HttpReply {
    int status = 0;  // 0: no answer (connection refused or closed)
    std::string contentType;
    std::string body;
};

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "");
inline HttpReply httpGet(std::uint16_t port, const std::string& target) {
    return httpRequest(port, "GET", target);
}

// Sends `count` GET requests for `target` over one kept-alive connection; the replies.
std::vector<HttpReply> httpGetKeepAlive(std::uint16_t port, const std::string& target, int count);

// Whether some socket listens on 127.0.0.1:port, and whether one listens there on any other
// IPv4/IPv6 address (from /proc/net/tcp and tcp6).
struct ListenAddresses {
    bool loopback = false;
    bool other = false;
};
ListenAddresses listenAddresses(std::uint16_t port);

}  // namespace quilvex::testing

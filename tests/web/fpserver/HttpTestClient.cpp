/*
 * A blocking HTTP/1.1 client built on Boost.Beast. Each call makes its own io_context and stream
 * and connects to 127.0.0.1. exchange then writes one request and reads one response on that
 * stream, and any write or read error yields a default HttpReply with status 0. listenAddresses
 * takes no network steps: it scans the kernel's socket tables for sockets listening on the port.
 */
#include "HttpTestClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <sstream>

namespace quilvex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The buffer is passed in so bytes read past one response stay available for the next one on a
// kept-alive stream.
HttpReply exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, const std::string& method,
                   const std::string& target, const std::string& body, bool keepAlive) {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(keepAlive);
    req.body() = body;
    // Sets the framing headers (Content-Length) from the body.
    req.prepare_payload();
    beast::error_code ec;
    // A 10-second expiry makes a silent server fail this exchange with an error instead of
    // blocking the test forever.
    stream.expires_after(std::chrono::seconds(10));
    http::write(stream, req, ec);
    if (ec) return {};
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) return {};
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    // Left empty when the response carries no Content-Type.
    if (auto it = res.find(http::field::content_type); it != res.end()) reply.contentType = std::string(it->value());
    reply.body = std::move(res.body());
    return reply;
}

bool connect(beast::tcp_stream& stream, std::uint16_t port) {
    beast::error_code ec;
    stream.expires_after(std::chrono::seconds(10));
    stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

}  // namespace

HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    // A refused connection gives the default reply, status 0, which tests read as "no answer".
    if (!connect(stream, port)) return {};
    beast::flat_buffer buffer;
    return exchange(stream, buffer, method, target, body, false);
}

std::vector<HttpReply> httpGetKeepAlive(std::uint16_t port, const std::string& target, int count) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    std::vector<HttpReply> replies;
    if (!connect(stream, port)) return replies;
    beast::flat_buffer buffer;
    // Replies follow request order; once the stream fails, each remaining exchange gives a
    // status-0 reply, so the count still equals count.
    for (int i = 0; i < count; ++i) replies.push_back(exchange(stream, buffer, "GET", target, "", true));
    return replies;
}

ListenAddresses listenAddresses(std::uint16_t port) {
    ListenAddresses out;
    // The port as four upper-case hex digits, matching how the tables write it: 8080 becomes
    // "1F90"; with the NUL it fits in 8 bytes.
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = local.rfind(':');
            // A row counts only when its state is 0A (listening) and the text after its last colon
            // equals portHex.
            if (state != "0A" || colon == std::string::npos || local.substr(colon + 1) != portHex) continue;
            // Only the loopback address as the IPv4 table writes it counts as loopback; any other
            // address, including every tcp6 row, sets other.
            if (local.substr(0, colon) == "0100007F")
                out.loopback = true;
            else
                out.other = true;
        }
    }
    return out;
}

}  // namespace quilvex::testing

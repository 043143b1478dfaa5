#pragma once
// Real peers for the proxy's tests: a CA made at test time, nginx as a TLS origin, a scripted
// TLS origin for the faults nginx will not produce, and a plain blocking HTTP client.
#include "fakes/TempDir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quilvex::testing {

// A port on `ip` that was free a moment ago (for servers that cannot report their own).
std::uint16_t freePort(const std::string& ip = "127.0.0.1");

// A throw-away certificate authority and leaf certificates for host names (openssl CLI, EC keys).
class TestCA {
public:
    TestCA();
    struct Leaf {
        std::string cert;  // PEM file paths
        std::string key;
    };
    // A leaf for `name` (subjectAltName DNS:name), signed by this CA.
    Leaf issue(const std::string& name);
    const std::string& caFile() const { return caFile_; }

private:
    TempDir dir_;
    std::string caFile_;
    std::string caKey_;
    int serial_ = 1;
};

// nginx as a non-daemon child on 127.0.0.1:port with TLS for `serverName`.
class NginxOrigin {
public:
    // `locations`: extra nginx location blocks. `root` holds index.html ("hello from nginx").
    NginxOrigin(const TestCA::Leaf& leaf, const std::string& locations = "", std::uint16_t port = 0);
    ~NginxOrigin();
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

// A TLS origin whose answer is a script run per accepted connection (in its own thread).
class ScriptedOrigin {
public:
    class Session {
    public:
        Session(boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream, ScriptedOrigin& owner)
            : stream_(stream), owner_(owner) {}
        // The request's head and body (by Content-Length); empty when the peer closed first.
        std::string readRequest();
        std::string readHead();
        // The next `n` bytes (fewer when the peer closed first).
        std::string readBytes(std::size_t n);
        void send(const std::string& bytes);
        // Records a request the script read in parts (readRequest records its own).
        void record(std::string request) { owner_.recordRequest(std::move(request)); }
        void closeNotify();  // TLS close-notify, then close
        void reset();        // TCP reset without any TLS goodbye
        void closeRaw();     // TCP close (FIN) without close-notify
        // Waits until the origin is being torn down or `d` has passed.
        void pause(std::chrono::milliseconds d);

    private:
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream_;
        ScriptedOrigin& owner_;
        std::string pending_;
    };
    using Script = std::function<void(Session&)>;

    ScriptedOrigin(const TestCA::Leaf& leaf, Script script, const std::string& ip = "127.0.0.1",
                   std::uint16_t port = 0);
    ~ScriptedOrigin();

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    int handshakes() const { return handshakes_; }
    std::vector<std::string> requests() const;
    // Waits until `n` requests were read (or a second passed).
    bool waitForRequests(std::size_t n);
    void recordRequest(std::string r);

private:
    void acceptLoop();

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Script script_;
    std::uint16_t port_ = 0;
    std::string ip_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::vector<std::thread> sessions_;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::thread acceptThread_;
    friend class Session;
};

struct HttpReply {
    std::string raw;        // everything read
    int status = 0;         // 0: no head arrived
    std::map<std::string, std::string> headers;  // lower-cased names, first value
    std::string body;       // as framed (chunked bodies decoded)
    bool closed = false;    // the proxy closed the connection
};

// A blocking client connection to the proxy.
class ProxyClient {
public:
    explicit ProxyClient(std::uint16_t port);
    void send(const std::string& bytes);
    // Reads one response (or until close / a 5 s safety time-out).
    HttpReply read();
    HttpReply exchange(const std::string& request) {
        send(request);
        return read();
    }
    // Whether the proxy closed the connection (reads EOF within 300 ms).
    bool closedByPeer();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string pending_;
};

// Descriptors open in this process.
int openDescriptors();

}  // namespace quilvex::testing

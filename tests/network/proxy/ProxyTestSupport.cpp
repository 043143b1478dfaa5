/*
 * Builds the real peers the proxy tests talk to. TestCA runs openssl to make a CA and signed leaf
 * certificates in its temp dir. NginxOrigin writes a config that uses one leaf, forks nginx and
 * polls its port until it accepts. ScriptedOrigin accepts TLS connections on its own thread and
 * runs the test's script for each connection in a session thread; requests are recorded under one
 * mutex and condition variable that also serve pause and teardown. ProxyClient is a blocking
 * socket that reads one HTTP response at a time with the proxy's own head and chunked parsers.
 */
#include "ProxyTestSupport.h"

#include "network/proxy/ResponseRelay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quilvex::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Binds to port 0 so the kernel picks a port, then releases it on return; another process may take
// it before the caller binds it.
std::uint16_t freePort(const std::string& ip) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(ip), 0));
    return a.local_endpoint().port();
}

namespace {

// All output is discarded. A nonzero exit status becomes an exception, so a failed openssl step
// aborts the constructor or issue.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

}  // namespace

TestCA::TestCA() {
    caFile_ = (dir_ / "ca.pem").string();
    caKey_ = (dir_ / "ca.key").string();
    // Makes a self-signed EC P-256 CA valid for two days, with constraints that let it sign
    // certificates. The key is written unencrypted (-nodes), so later signing needs no passphrase.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "'/CN=Quilvex Test CA' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign,cRLSign -keyout " +
        caKey_ + " -out " + caFile_);
}

TestCA::Leaf TestCA::issue(const std::string& name) {
    // Each leaf gets its own numbered file base, and the serial passed to openssl is 1000 plus
    // that number. The first issue writes leaf1.* with serial 1001, so leaves from one CA never
    // share a serial.
    int n = serial_++;
    auto base = dir_ / ("leaf" + std::to_string(n));
    Leaf leaf{base.string() + ".pem", base.string() + ".key"};
    // The extension file puts the name in subjectAltName and marks the cert as a non-CA server
    // certificate; the signing step applies it through -extfile.
    writeText(base.string() + ".ext", "subjectAltName=DNS:" + name +
                                          "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " +
        leaf.key + " -out " + base.string() + ".csr");
    run("openssl x509 -req -days 2 -in " + base.string() + ".csr -CA " + caFile_ + " -CAkey " + caKey_ +
        " -set_serial " + std::to_string(1000 + n) + " -extfile " + base.string() + ".ext -out " + leaf.cert);
    return leaf;
}

NginxOrigin::NginxOrigin(const TestCA::Leaf& leaf, const std::string& locations, std::uint16_t port) {
    // Port 0 means pick one with freePort, because nginx cannot report the port it bound.
    port_ = port ? port : freePort();
    auto d = dir_.path();
    std::filesystem::create_directories(d / "www");
    std::filesystem::create_directories(d / "tmp");
    writeText(d / "www" / "index.html", "hello from nginx");
    // Foreground single-process nginx stays the forked child itself, so SIGTERM to pid_ stops it.
    // The pid file, logs, temp dirs and root all sit under this instance's temp dir.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (d / "nginx.pid").string() +
                       ";\nerror_log " + (d / "error.log").string() +
                       ";\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n"
                       " client_body_temp_path " + (d / "tmp").string() + "/body;\n"
                       " proxy_temp_path " + (d / "tmp").string() + "/proxy;\n"
                       " fastcgi_temp_path " + (d / "tmp").string() + "/fcgi;\n"
                       " uwsgi_temp_path " + (d / "tmp").string() + "/uwsgi;\n"
                       " scgi_temp_path " + (d / "tmp").string() + "/scgi;\n"
                       " keepalive_requests 100000;\n"
                       " server {\n  listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
                       "  ssl_certificate " + leaf.cert + ";\n  ssl_certificate_key " + leaf.key + ";\n"
                       "  root " + (d / "www").string() + ";\n" + locations + "\n }\n}\n";
    writeText(d / "nginx.conf", conf);
    pid_ = ::fork();
    // In the child only execl and _exit run; exit code 127 marks a failed exec.
    if (pid_ == 0) {
        std::string prefix = d.string() + "/", confPath = (d / "nginx.conf").string(), err = (d / "error.log").string();
        ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", err.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 250; ++i) {
        // Tries a fresh connect up to 250 times, 20 ms apart, about 5 s in all; the first success
        // returns.
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        if (!ec) return;
        ::usleep(20000);
    }
    // Reached after about 5 s without one successful connect.
    throw std::runtime_error("nginx did not start");
}

NginxOrigin::~NginxOrigin() {
    // Skips the kill when fork returned -1. waitpid reaps the child so that no zombie is left.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// ---- scripted origin ----

ScriptedOrigin::ScriptedOrigin(const TestCA::Leaf& leaf, Script script, const std::string& ip, std::uint16_t port)
    : tls_(asio::ssl::context::tls_server), acceptor_(io_), script_(std::move(script)), ip_(ip) {
    // One context, loaded from a TestCA leaf, serves the handshake of every session.
    tls_.use_certificate_chain_file(leaf.cert);
    tls_.use_private_key_file(leaf.key, asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address(ip), port);
    acceptor_.open(endpoint.protocol());
    // reuse_address lets a fixed port be bound again soon after an earlier origin on it closed.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(64);
    // With port 0 the kernel picks the port; reading it back makes port() return the real one.
    port_ = acceptor_.local_endpoint().port();
    // The accept thread starts last, after every member it reads has been set.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedOrigin::~ScriptedOrigin() {
    // stopping_ is set and waiters are woken first, which ends any pause() in running scripts and
    // lets acceptLoop return after its next accept.
    stopping_ = true;
    changed_.notify_all();
    {
        // Wake the blocking accept.
        asio::io_context io;
        // A throw-away connection unblocks the synchronous accept so that the loop sees stopping_;
        // its errors are ignored.
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address(ip_), port_), ec);
    }
    // Joined before sessions_ is walked, since only the accept thread adds to it.
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // shutdown, not close, unblocks the sessions' reads and writes; each socket is still
        // closed by its own session thread.
        for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    // Joined outside the mutex because each session thread takes it to close its socket.
    for (auto& t : sessions_) t.join();
}

void ScriptedOrigin::acceptLoop() {
    for (;;) {
        // Shared between sockets_ and the session lambda, so the destructor can shut the socket
        // down while a session still uses it.
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        // Checked before ec, so the destructor's wake-up connection is never counted or served.
        if (stopping_) return;
        if (ec) continue;
        // connections_ counts accepted TCP connections; handshakes_ counts only those whose TLS
        // handshake succeeded.
        ++connections_;
        // Guards sockets_ and sessions_, which the destructor walks after joining this thread.
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        sessions_.emplace_back([this, socket] {
            {
                // The stream wraps the socket by reference, so scripts act on the same socket the
                // destructor can shut down. The stream's scope ends before the close below.
                asio::ssl::stream<tcp::socket&> stream(*socket, tls_);
                boost::system::error_code hec;
                stream.handshake(asio::ssl::stream_base::server, hec);
                if (!hec) {
                    ++handshakes_;
                    Session session(stream, *this);
                    try {
                        // Exceptions from the script end only this connection's thread.
                        script_(session);
                    } catch (const std::exception&) {
                        // The proxy went away mid-script; nothing to do.
                    }
                }
            }
            // Closing under the mutex keeps the close apart from the destructor's shutdown loop on
            // the same handle.
            std::lock_guard lock(mutex_);
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    }
}

// Returns a copy, so the caller reads it without holding the lock.
std::vector<std::string> ScriptedOrigin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedOrigin::recordRequest(std::string r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    // Also wakes pause(); its predicate checks only stopping_, so it goes back to waiting.
    changed_.notify_all();
}

bool ScriptedOrigin::waitForRequests(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Waits up to 2 s. The predicate also covers requests recorded before the call, and the result
    // is false on timeout.
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return requests_.size() >= n; });
}

std::string ScriptedOrigin::Session::readHead() {
    // Bytes past the blank line stay in pending_ for the body or the next request. A read error,
    // including the peer closing, returns empty even if part of a head arrived.
    char buf[4096];
    while (pending_.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        auto n = stream_.read_some(asio::buffer(buf), ec);
        if (ec) return {};
        pending_.append(buf, n);
    }
    // The +4 keeps the CRLFCRLF in the returned head.
    auto end = pending_.find("\r\n\r\n") + 4;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end);
    return head;
}

std::string ScriptedOrigin::Session::readRequest() {
    std::string head = readHead();
    if (head.empty()) return {};
    std::size_t length = 0;
    // The request line is swapped for a dummy status line so the response-head parser can read the
    // request headers. For example, "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n" is parsed as
    // "HTTP/1.1 200 X\r\nContent-Length: 3\r\n\r\n".
    if (auto parsed = parseResponseHead("HTTP/1.1 200 X\r\n" + head.substr(head.find("\r\n") + 2))) {
        // stoul throws on a non-numeric length, and the catch in acceptLoop then ends the session.
        if (auto* cl = parsed->first("Content-Length")) length = std::stoul(*cl);
        if (auto* te = parsed->first("Transfer-Encoding"); te && *te == "chunked") {
            char buf[4096];
            // value_or(true) stops reading on malformed framing as well as on completion. The raw
            // chunked bytes are recorded, not a decoded body, together with everything else in
            // pending_.
            while (!chunkedBodyComplete(pending_).value_or(true)) {
                boost::system::error_code ec;
                auto n = stream_.read_some(asio::buffer(buf), ec);
                if (ec) break;
                pending_.append(buf, n);
            }
            std::string request = head + pending_;
            pending_.clear();
            owner_.recordRequest(request);
            return request;
        }
    }
    char buf[4096];
    // A missing length counts as 0, so the request is the head alone. A read error leaves the body
    // short.
    while (pending_.size() < length) {
        boost::system::error_code ec;
        auto n = stream_.read_some(asio::buffer(buf), ec);
        if (ec) break;
        pending_.append(buf, n);
    }
    std::string request = head + pending_.substr(0, length);
    // min keeps the erase inside pending_ when the peer closed before length bytes arrived.
    pending_.erase(0, std::min(length, pending_.size()));
    owner_.recordRequest(request);
    return request;
}

std::string ScriptedOrigin::Session::readBytes(std::size_t n) {
    // Like readRequest, it takes from pending_ first, so bytes read past an earlier head are not
    // lost.
    char buf[16384];
    while (pending_.size() < n) {
        boost::system::error_code ec;
        auto got = stream_.read_some(asio::buffer(buf), ec);
        if (ec) break;
        pending_.append(buf, got);
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
}

void ScriptedOrigin::Session::send(const std::string& bytes) {
    boost::system::error_code ec;
    // Write errors are ignored, so a script that sends after the proxy left goes on silently.
    asio::write(stream_, asio::buffer(bytes), ec);
}

void ScriptedOrigin::Session::closeNotify() {
    boost::system::error_code ec;
    // shutdown sends a TLS close_notify before the socket is closed.
    stream_.shutdown(ec);
    stream_.lowest_layer().close(ec);
}

void ScriptedOrigin::Session::reset() {
    boost::system::error_code ec;
    // Linger on with a zero timeout makes close send a TCP RST instead of a FIN.
    stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
    stream_.lowest_layer().close(ec);
}

void ScriptedOrigin::Session::closeRaw() {
    boost::system::error_code ec;
    // Closing only the TCP layer gives the peer EOF without a TLS close_notify.
    stream_.lowest_layer().close(ec);
}

void ScriptedOrigin::Session::pause(std::chrono::milliseconds d) {
    // Waiting on the origin's condition variable instead of sleeping lets the destructor cut a
    // long pause short.
    std::unique_lock lock(owner_.mutex_);
    owner_.changed_.wait_for(lock, d, [&] { return owner_.stopping_.load(); });
}

// ---- client ----

ProxyClient::ProxyClient(std::uint16_t port) : socket_(io_) {
    // A blocking connect that throws if nothing is listening on the port.
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

// asio::write sends every byte or throws.
void ProxyClient::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

HttpReply ProxyClient::read() {
    HttpReply reply;
    // One 5 s deadline covers the whole response. On timeout, whatever was buffered is returned,
    // with status only if a head was parsed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::optional<ResponseHead> head;
    std::size_t bodyStart = 0;
    for (;;) {
        // The head is parsed when the blank line first appears; bodyStart is fixed from then on.
        if (!head) {
            auto sep = pending_.find("\r\n\r\n");
            if (sep != std::string::npos) {
                // If parsing fails, head stays empty and later passes parse again, so the reply
                // ends only at close or the deadline.
                head = parseResponseHead(pending_.substr(0, sep + 4));
                bodyStart = sep + 4;
            }
        }
        if (head) {
            std::string_view body = std::string_view(pending_).substr(bodyStart);
            auto* cl = head->first("Content-Length");
            auto* te = head->first("Transfer-Encoding");
            std::optional<std::size_t> used;
            // 1xx, 204 and 304 answers end at the head. A 100 Continue is thus returned as its own
            // reply, and the final answer needs another read call.
            if (head->status < 200 || head->status == 204 || head->status == 304) {
                used = 0;  // interim answers and bodiless statuses
            } else if (te && *te == "chunked") {
                // Completion is checked from the body's start on every pass. Malformed framing
                // never counts as complete, so the read waits for close or the deadline.
                if (chunkedBodyComplete(body).value_or(false)) {
                    reply.body = decodeChunkedBody(body).value_or("");
                    used = body.size();
                }
            } else if (cl && body.size() >= std::stoul(*cl)) {
                reply.body = std::string(body.substr(0, std::stoul(*cl)));
                used = std::stoul(*cl);
            }
            // With neither length nor chunked framing, used stays empty, so the body runs until
            // close or the deadline.
            if (used) {
                // raw covers exactly this response; later bytes, such as a pipelined second
                // response, stay in pending_ for the next read.
                reply.raw = pending_.substr(0, bodyStart + *used);
                pending_.erase(0, bodyStart + *used);
                break;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // poll waits only for the time left. On timeout the partial bytes are returned and also
        // kept in pending_.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            reply.raw = pending_;
            break;
        }
        char buf[16384];
        // 0 means the peer closed and a negative result means an error; both are reported as
        // closed.
        auto n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) {
            reply.closed = true;
            reply.raw = pending_;
            // On close after a head, the body is everything past it, whatever the framing said,
            // and is not dechunked.
            if (head) reply.body = pending_.substr(bodyStart);
            pending_.clear();
            break;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    if (head) {
        reply.status = static_cast<int>(head->status);
        // Names are lower-cased, and emplace keeps the first of any repeated header.
        for (auto& [k, v] : head->headers) {
            std::string key = k;
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers.emplace(key, v);
        }
    }
    return reply;
}

bool ProxyClient::closedByPeer() {
    // Unread buffered bytes mean the connection still carries data, so it is not reported closed.
    if (!pending_.empty()) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // No readable event within 300 ms counts as still open.
    if (::poll(&p, 1, 300) <= 0) return false;
    char c;
    // MSG_PEEK leaves a waiting byte in the socket for the next read; only EOF or an error counts
    // as closed.
    return ::recv(socket_.native_handle(), &c, 1, MSG_PEEK) <= 0;
}

int openDescriptors() {
    int n = 0;
    // Each entry of /proc/self/fd is one open descriptor, including the one the iterator itself
    // holds while listing.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace quilvex::testing

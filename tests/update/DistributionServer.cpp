/*
 * Runs nginx as a child process on a loopback port, serving a temporary folder, and waits until it
 * answers a probe request. The destructor stops it with SIGTERM and reaps it. The access log
 * records each request line, its status and its Range header, and it is read back without the
 * readiness probes. CuttingRelay listens on a port the kernel picks, and a background thread
 * forwards one connection at a time to the target, cutting the first answer after cutAfter bytes.
 * makeReleaseZip writes a zip release into a scratch folder and returns its bytes.
 */
#include "DistributionServer.h"

#include "network/proxy/ProxyTestSupport.h"
#include "web/cache/ZipBuilder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quilvex::testing {
namespace fs = std::filesystem;

namespace {

// Truncates the file, so each call replaces the whole content; it is used for the config and for
// the files being served.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns -1 after closing the socket when nothing accepts, which callers read as "not listening
// yet" or "no upstream".
int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Binds 127.0.0.1 port 0 and returns the listening socket and its port.
int listenOnAnyPort(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to the zeroed port 0 lets the kernel choose a port, and getsockname reads the choice
    // back in network byte order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("cannot listen");
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

DistributionServer::DistributionServer() {
    auto d = dir_.path();
    folder_ = d / "dist";
    fs::create_directories(folder_);
    fs::create_directories(d / "tmp");
    // nginx cannot report a port it chose: one that was free a moment ago.
    port_ = freePort();
    // "daemon off" and "master_process off" keep nginx as the forked process itself, so pid_ is
    // the server and SIGTERM stops it. Every path points inside the temporary folder. The ranges
    // log format writes "$request $status $http_range", which accessLog hands to the tests.
    std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + (d / "nginx.pid").string() +
                       ";\nerror_log " + (d / "error.log").string() +
                       ";\nevents { worker_connections 64; }\nhttp {\n"
                       " log_format ranges '$request $status $http_range';\n"
                       " access_log " + (d / "access.log").string() + " ranges;\n"
                       " client_body_temp_path " + (d / "tmp").string() + "/body;\n"
                       " proxy_temp_path " + (d / "tmp").string() + "/proxy;\n"
                       " fastcgi_temp_path " + (d / "tmp").string() + "/fcgi;\n"
                       " uwsgi_temp_path " + (d / "tmp").string() + "/uwsgi;\n"
                       " scgi_temp_path " + (d / "tmp").string() + "/scgi;\n"
                       " server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n"
                       "  root " + folder_.string() + ";\n }\n}\n";
    writeText(d / "nginx.conf", conf);
    // The child execs nginx with the folder as its prefix; if exec fails it exits with 127 and
    // never returns into test code.
    pid_ = ::fork();
    if (pid_ == 0) {
        std::string prefix = d.string() + "/", confPath = (d / "nginx.conf").string(), err = (d / "error.log").string();
        ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", err.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 500; ++i) {
        put(".ready", "ok");
        int fd = connectTo(port_);
        if (fd >= 0) {
            std::string req = "GET /.ready HTTP/1.0\r\n\r\n";
            (void)!::write(fd, req.data(), req.size());
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n > 12 && std::string(buf, 12) == "HTTP/1.1 200") return;
        }
        ::usleep(20000);
    }
    // On timeout the exception carries nginx's own error log.
    throw std::runtime_error("nginx did not start: " + readText(d / "error.log"));
}

// waitpid reaps the stopped child, so no zombie process outlives the test.
DistributionServer::~DistributionServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// Lines from the readiness probes are dropped, so tests see only their own requests.
std::vector<std::string> DistributionServer::accessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(dir_.path() / "access.log"));
    for (std::string line; std::getline(in, line);)
        if (line.find("/.ready") == std::string::npos) lines.push_back(line);
    return lines;
}

void DistributionServer::put(const std::string& name, const std::string& content) const {
    writeText(folder_ / name, content);
}

// The listener exists before the thread starts, so run() never sees -1.
CuttingRelay::CuttingRelay(std::uint16_t target, std::size_t cutAfter) : target_(target), cutAfter_(cutAfter) {
    listener_ = listenOnAnyPort(port_);
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set before the shutdown wakes the thread, and the join comes before close, so the
// thread never polls a closed descriptor.
CuttingRelay::~CuttingRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

void CuttingRelay::run() {
    // Local to the thread and never reset, so after the first cut every later connection gets a
    // limit of SIZE_MAX and passes whole.
    bool cut = false;
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 100 ms timeout makes the loop recheck stopping_ about ten times a second.
        if (::poll(&p, 1, 100) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // If the target refuses, server is -1, the inner loop is skipped and the client is closed
        // at once.
        int server = connectTo(target_);
        std::size_t limit = cut ? SIZE_MAX : cutAfter_, sent = 0;
        // One connection at a time: the client's request, then the answer until it ends or is cut.
        while (server >= 0 && !stopping_) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            char buf[16 * 1024];
            if (fds[0].revents) {
                ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n) break;
            }
            if (fds[1].revents) {
                // Reads no more than the bytes left before the limit. For example, with cutAfter
                // 100000 and 98304 already sent, the read asks for min(16384, 1696) = 1696, so
                // exactly 100000 bytes reach the client.
                ssize_t n = ::read(server, buf, std::min(sizeof buf, limit - sent));
                if (n <= 0 || ::write(client, buf, static_cast<size_t>(n)) != n) break;
                sent += static_cast<std::size_t>(n);
                // Reaching the limit breaks out, and both sockets are then closed, which the
                // client sees as a lost connection.
                if (sent >= limit) {
                    cut = true;
                    break;
                }
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }
}

std::string makeReleaseZip(const fs::path& scratch, const std::string& version) {
    // Incompressible filler makes the archive large enough to cut mid-way.
    std::string filler(256 * 1024, '\0');
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
    fs::path file = scratch / ("release-" + version + ".zip");
    // The plist and the script both carry the version, so the unpacked release shows which version
    // it is.
    writeZip(file, {{"quilvex.app/Contents/Info.plist", "<plist><dict><key>CFBundleShortVersionString</key><string>" +
                                                            version + "</string></dict></plist>"},
                    {"quilvex.app/Contents/MacOS/quilvex", "#!/bin/sh\necho " + version + "\n", false, true},
                    {"quilvex.app/Contents/Resources/filler.bin", filler}});
    // The archive stays in scratch; the caller gets a copy of its bytes.
    return readText(file);
}

}  // namespace quilvex::testing

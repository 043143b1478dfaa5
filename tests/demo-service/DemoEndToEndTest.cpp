// The demo service and quilvexctl as separate programs, the way a newcomer runs them: resolve
// the service host through the demo's DoH, then log in and load pages through the client's
// local proxy.
#include "DemoTestSupport.h"
#include "network/dns/DnsMessage.h"
#include "network/proxy/ProxyTestSupport.h"
#include "web/site/ServiceSite.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace quilvex {
namespace {

const std::string kDemo = std::string(QUILVEX_BINARY_DIR) + "/tools/demo-service/quilvex-demo-service";
const std::string kCtl = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl";

// A program with its standard output on a pipe; killed at the end of the test if still running.
struct Child {
    pid_t pid = -1;
    int out = -1;

    // Only reads `fd`; the process behind it is someone else's.
    explicit Child(int fd) : out(fd) {}

    Child(const std::string& program, const std::vector<std::string>& args, const std::string& env = "") {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            if (!env.empty()) ::putenv(const_cast<char*>(env.c_str()));
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // The next line of output; empty when none comes within the time-out or the pipe ends.
    std::string line(int timeoutMs = 60000) {
        std::string s;
        char c;
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0 || ::read(out, &c, 1) != 1 || c == '\n') return s;
            s += c;
        }
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int stop(int sig) {
        ::kill(pid, sig);
        return wait();
    }
};

// "key value..." lines up to "ready".
std::map<std::string, std::string> readBanner(Child& demo) {
    std::map<std::string, std::string> banner;
    for (std::string l = demo.line(); !l.empty() && l != "ready"; l = demo.line()) {
        auto space = l.find(' ');
        banner[l.substr(0, space)] = space == std::string::npos ? "" : l.substr(space + 1);
    }
    return banner;
}

std::string cookieOf(const testing::HttpReply& reply) {
    auto it = reply.headers.find("set-cookie");
    return it == reply.headers.end() ? "" : it->second.substr(0, it->second.find(';'));
}

TEST(DemoEndToEndTest, ResolveLogInAndBrowseThroughTheClientProxy) {
    testing::TempDir dir;
    auto bundle = testing::makeBundle(dir.path());
    Child demo(kDemo, {"--state", (dir / "state").string(), "--bundle", bundle.string(), "--site-port", "0"});
    auto banner = readBanner(demo);
    ASSERT_TRUE(banner.count("deployment") && banner.count("doh") && banner.count("site")) << "no banner";
    const std::string host = "www.quilvex.localhost";
    const std::string serverCert = (dir / "state" / "pki" / "server.pem").string();

    // 1. The service host through the demo DoH server, with its certificate pinned.
    Child resolve(kCtl, {"dns", "resolve", host, "--doh-url", banner["doh"], "--pin-cert", serverCert});
    std::string answer = resolve.line();
    EXPECT_EQ(resolve.wait(), 0);
    ASSERT_TRUE(answer.starts_with("127.0.0.1 ")) << answer;
    std::string address = answer.substr(0, answer.find(' '));

    // The connect button's endpoint host, as the client resolves it: through its local DNS
    // server (UDP on loopback) forwarding to the demo DoH server.
    Child dns(kCtl, {"dns", "serve", "--doh-url", banner["doh"], "--pin-cert", serverCert});
    std::string dnsListening = dns.line();
    ASSERT_TRUE(dnsListening.starts_with("listening 127.0.0.1:")) << dnsListening;
    auto query = dns::buildQuery("node1.nodes.quilvex.localhost", 0x5151);
    boost::asio::io_context io;
    boost::asio::ip::udp::socket udp(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
    udp.send_to(boost::asio::buffer(*query),
                boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(std::stoi(dnsListening.substr(20)))));
    pollfd ready{udp.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    std::vector<std::uint8_t> reply(512);
    reply.resize(udp.receive(boost::asio::buffer(reply)));
    auto endpointRecord = dns::parseAResponse(reply);
    ASSERT_TRUE(endpointRecord);
    EXPECT_EQ(endpointRecord->address, "127.0.0.1");
    EXPECT_EQ(dns.stop(SIGTERM), 0);

    // 2. The client's proxy, configured by the deployment file alone (allowed hosts, the demo
    // CA, the site's port), reaching the host through the resolved address.
    Child proxy(kCtl, {"proxy", "serve", "--service-host", host, "--cached-ip", address},
                "QUILVEX_DEPLOYMENT=" + banner["deployment"]);
    std::string listening = proxy.line();
    ASSERT_TRUE(listening.starts_with("listening 127.0.0.1:")) << listening;
    auto proxyPort = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
    // One connection per request: the relay closes the connection after some answers (a
    // redirect page, an error).
    auto exchange = [&](const std::string& request) { return testing::ProxyClient(proxyPort).exchange(request); };

    auto home = exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("Quilvex"), std::string::npos);

    // 3. Log in: the relay turns the 302 into a page and passes the login cookie on.
    std::string password = testing::RunningDemo::readPassword(dir / "state");
    std::string form = "log=demo&pwd=" + password;
    auto login = exchange("POST " + std::string(site::kLoginPage) + " HTTP/1.1\r\nHost: " + host +
                                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(form.size()) + "\r\n\r\n" + form);
    std::string cookie = cookieOf(login);
    ASSERT_TRUE(cookie.starts_with(site::kLoginCookiePrefix)) << login.raw.substr(0, 400);

    auto main = exchange("GET " + std::string(site::kMainPage) + " HTTP/1.1\r\nHost: " + host +
                                "\r\nCookie: " + cookie + "\r\n\r\n");
    EXPECT_EQ(main.status, 200);
    EXPECT_NE(main.body.find("id=\"connect-button\""), std::string::npos);
    auto tunnel = exchange("GET /wp-json/demo/tunnel HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                                  "\r\n\r\n");
    EXPECT_EQ(tunnel.status, 200);
    EXPECT_NE(tunnel.body.find("\"endpoint\":\"node1:51820\""), std::string::npos) << tunnel.body;

    // 4. The CDN fault reaches the client as the proxy's CF1016 error.
    testing::FetchOptions post;
    post.method = "POST";
    ASSERT_EQ(testing::fetch(banner["admin"] + "/fault?site=cf1016", "", post).status, 200);
    auto cdn = exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(cdn.headers["x-proxy-error"], "CF1016");

    // The demo service stops cleanly on SIGTERM.
    EXPECT_EQ(proxy.stop(SIGTERM), 0);
    EXPECT_EQ(demo.stop(SIGTERM), 0);
}

// run.sh starts the demo service beside the client; when the script is killed outright, the
// demo service must not stay behind holding its ports.
TEST(DemoEndToEndTest, ExitsWithItsParent) {
    testing::TempDir dir;
    auto bundle = testing::makeBundle(dir.path());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t parent = ::fork();
    if (parent == 0) {
        // The stand-in for run.sh: starts the demo service and waits until it is killed.
        if (::fork() == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(kDemo.c_str(), kDemo.c_str(), "--state", (dir / "state").c_str(), "--bundle", bundle.c_str(),
                    "--site-port", "0", "--exit-with-parent", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (;;) ::pause();
    }
    ::close(fds[1]);
    Child reader(fds[0]);
    std::string l;
    do l = reader.line();
    while (!l.empty() && l != "ready");
    ASSERT_EQ(l, "ready");
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // The demo service's end closes the pipe: no more output, end of file.
    for (l = reader.line(); !l.empty(); l = reader.line()) {
    }
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0);
}

}  // namespace
}  // namespace quilvex

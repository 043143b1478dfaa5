// The demo service and quilvexctl as separate programs, the way a newcomer runs them: resolve
// the service host through the demo's DoH, log in and load pages through the client's local
// proxy and its own front end, then connect and disconnect the tunnel the way the page does.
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

#include <filesystem>
#include <map>
#include <string>
#include <utility>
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

    Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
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
    // Everything up to the end of the output.
    std::string rest(int timeoutMs = 60000) {
        std::string s;
        char buf[4096];
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return s;
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return s;
            s.append(buf, static_cast<std::size_t>(n));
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

struct Run {
    int status;
    std::string out;
};

// quilvexctl to its end, with `env` added to the environment.
Run ctl(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Child c(kCtl, args, env);
    std::string out = c.rest();
    return {c.wait(), out};
}

// The folders of a user of its own: the client's defaults, tunnels, cookies and provider status
// stay inside the test's folder.
std::vector<std::string> userFolders(const std::filesystem::path& root) {
    std::vector<std::string> env;
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                             {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
        std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / sub, std::filesystem::perms::owner_all);
        env.push_back(std::string(name) + "=" + (root / sub).string());
    }
    return env;
}

std::string cookieOf(const testing::HttpReply& reply) {
    auto it = reply.headers.find("set-cookie");
    return it == reply.headers.end() ? "" : it->second.substr(0, it->second.find(';'));
}

TEST(DemoEndToEndTest, ResolveLogInAndBrowseThroughTheClientProxy) {
    testing::TempDir dir;
    auto bundle = testing::makeBundle(dir.path());
    Child demo(kDemo, {"--state", (dir / "state").string(), "--bundle", bundle.string(), "--site-port", "0", "--no-tunnel-peer"});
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
    auto query = dns::buildQuery("node1.www.quilvex.localhost", 0x5151);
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
                {"QUILVEX_DEPLOYMENT=" + banner["deployment"]});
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

    // 4. The client's own front end: the scheme handler, the DoH resolver, the local proxy and
    // the origin (the deployment's originPort), under a user of its own.
    auto user = userFolders(dir / "user");
    const std::string deployment = banner["deployment"];
    const std::string cookies = (dir / "cookies.txt").string();
    const std::string siteURL = std::string(site::kServiceScheme) + "://" + host;
    // The login cookie in the client's cookie store, then the page the client shows a logged-in
    // user (the bare site root belongs in the browser, not here).
    auto stored = ctl({"web", "cookies", "--cookies", cookies, "set", siteURL + "/", login.headers["set-cookie"]}, user);
    ASSERT_EQ(stored.status, 0) << stored.out;
    auto homePage = ctl({"web", "get", siteURL + std::string(site::kMainPage), "--deployment", deployment, "--cookies", cookies},
                        user);
    EXPECT_EQ(homePage.status, 0);
    EXPECT_TRUE(homePage.out.starts_with("HTTP/1.1 200")) << homePage.out.substr(0, 400);
    EXPECT_NE(homePage.out.find("id=\"connect-button\""), std::string::npos);
    auto values = ctl({"web", "get", siteURL + "/wp-json/demo/tunnel", "--deployment", deployment, "--cookies", cookies},
                      user);
    ASSERT_EQ(values.status, 0);
    auto bodyAt = values.out.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << values.out;
    std::string conf = values.out.substr(bodyAt + 4);
    ASSERT_NE(conf.find("\"endpoint\":\"node1:51820\""), std::string::npos) << values.out.substr(0, 400);

    // 5. What the connect button posts, then the tunnel comes up; the disconnect button takes
    // it down again.
    auto connect = ctl({"page", "message", "addTunnelConf", conf, "--deployment", deployment, "--cookies", cookies,
                        "--wait", "30000"},
                       user);
    EXPECT_EQ(connect.status, 0) << connect.out;
    auto active = ctl({"tunnel", "status", "quilvex", "--wait", "active", "--timeout-ms", "20000"}, user);
    EXPECT_EQ(active.status, 0) << active.out;
    auto disconnect =
        ctl({"page", "message", "discClicked", "--deployment", deployment, "--cookies", cookies, "--wait", "1000"}, user);
    EXPECT_EQ(disconnect.status, 0) << disconnect.out;
    auto inactive = ctl({"tunnel", "status", "quilvex", "--wait", "inactive", "--timeout-ms", "20000"}, user);
    EXPECT_EQ(inactive.status, 0) << inactive.out;

    // 6. The CDN fault reaches the client as the proxy's CF1016 error.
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
                    "--site-port", "0", "--no-tunnel-peer", "--exit-with-parent", static_cast<char*>(nullptr));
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

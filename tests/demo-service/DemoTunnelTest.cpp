// The demo answers through the tunnel: the built demo service runs its tunnel peer in a network
// namespace of its own, and the client connects the way the page does (quilvexctl's page
// message, the real provider). Everything runs inside a network namespace of this test, so the
// machine's network is never touched. Needs root; skipped otherwise.
#include "DemoTestSupport.h"
#include "fakes/ChildProcess.h"
#include "fakes/NetworkNamespace.h"
#include "network/dns/DnsMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

namespace quilvex::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDemo = std::string(QUILVEX_BINARY_DIR) + "/tools/demo-service/quilvex-demo-service";
const std::string kCtl = std::string(QUILVEX_APP_DIR) + "/Contents/MacOS/quilvexctl";

// "key value" lines of the demo's banner.
std::map<std::string, std::string> bannerOf(const std::string& output) {
    std::map<std::string, std::string> banner;
    std::size_t at = 0;
    for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = output.substr(at, end - at);
        auto space = line.find(' ');
        if (space != std::string::npos) banner.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return banner;
}

// One A query over UDP from this thread's namespace; the answer's address or "".
std::string askDns(const std::string& server, const std::string& name) {
    auto query = dns::buildQuery(name, 0x4242);
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    std::string address;
    std::vector<std::uint8_t> reply(1500);
    pollfd p{sock, POLLIN, 0};
    if (query && ::sendto(sock, query->data(), query->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0 &&
        ::poll(&p, 1, 10000) == 1) {
        reply.resize(std::size_t(std::max<ssize_t>(0, ::recv(sock, reply.data(), reply.size(), 0))));
        if (auto record = dns::parseAResponse(reply)) address = record->address;
    }
    ::close(sock);
    return address;
}

class DemoTunnelTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<OwnNetworkNamespace> ns;
    std::unique_ptr<ChildProcess> demo;
    std::map<std::string, std::string> banner;

    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (runShell("command -v ip >/dev/null && command -v ping >/dev/null").status != 0)
            GTEST_SKIP() << "needs iproute2 and ping";
        ns = std::make_unique<OwnNetworkNamespace>();
        if (!ns->skipReason().empty()) GTEST_SKIP() << ns->skipReason();
        ASSERT_EQ(runShell("ip link set lo up").status, 0);
    }

    void TearDown() override {
        if (demo) demo->stop(SIGTERM, 10s);
    }

    void startDemo(const std::string& wrapper = "") {
        auto bundle = makeBundle(dir.path());
        std::vector<std::string> args{"--state", (dir / "state").string(), "--bundle", bundle.string(), "--site-port", "0",
                                      "--quilvexctl", kCtl};
        std::string program = kDemo;
        if (!wrapper.empty()) {
            // setpriv and its options first, then the demo.
            args.insert(args.begin(), kDemo);
            std::vector<std::string> pre;
            for (std::size_t at = 0, end; at < wrapper.size(); at = end + 1) {
                end = std::min(wrapper.find(' ', at), wrapper.size());
                pre.push_back(wrapper.substr(at, end - at));
            }
            program = pre.front();
            args.insert(args.begin(), pre.begin() + 1, pre.end());
        }
        demo = std::make_unique<ChildProcess>(program, args, std::vector<std::string>{}, dir / "demo.out");
        ASSERT_TRUE(demo->waitForOutput("\nready\n", 60s)) << program << ": " << demo->output();
        banner = bannerOf(demo->output());
    }

    std::vector<std::string> userEnv() {
        std::vector<std::string> env;
        for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                                 {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
            fs::create_directories(dir / "user" / sub);
            fs::permissions(dir / "user" / sub, fs::perms::owner_all);
            env.push_back(std::string(name) + "=" + (dir / "user" / sub).string());
        }
        return env;
    }

    Finished ctl(std::vector<std::string> args) {
        return runProgram(kCtl, args, userEnv(), dir / "ctl", 60s);
    }

    // The connect button's values, as the logged-in page fetches them.
    std::string tunnelValues() {
        std::string site = banner["site"];
        FetchOptions login;
        login.method = "POST";
        login.body = "log=demo&pwd=" + RunningDemo::readPassword(dir / "state");
        login.headers = {"Content-Type: application/x-www-form-urlencoded"};
        auto answer = fetch(site + "index.php/login/", banner["ca"], login);
        std::string cookie = answer.header("Set-Cookie");
        FetchOptions get;
        get.headers = {"Cookie: " + cookie.substr(0, cookie.find(';'))};
        return fetch(site + "wp-json/demo/tunnel", banner["ca"], get).body;
    }
};

TEST_F(DemoTunnelTest, PingAndDnsAnswerThroughTheTunnelToTheDemosPeer) {
    ASSERT_NO_FATAL_FAILURE(startDemo());
    ASSERT_EQ(banner["tunnel-peer"], "10.78.0.2:51820") << demo->output();
    std::string peerNamespace = "/run/netns/quilvex-demo-" + std::to_string(demo->pid());
    EXPECT_TRUE(fs::exists(peerNamespace));
    // The client waits for a usable network (an up link with a default route) before it resolves
    // the endpoint: this namespace's way out is the veth to the peer's.
    ASSERT_EQ(runShell("ip route add default via 10.78.0.2").status, 0);

    std::string values = tunnelValues();
    ASSERT_NE(values.find("\"endpoint\":\"node1:51820\""), std::string::npos) << values;
    const std::string deployment = banner["deployment"];
    const std::string cookies = (dir / "cookies.txt").string();
    auto connect = ctl({"page", "message", "addTunnelConf", values, "--deployment", deployment, "--cookies", cookies,
                        "--wait", "30000"});
    ASSERT_EQ(connect.status, 0) << connect.output;
    auto active = ctl({"tunnel", "status", "quilvex", "--wait", "active", "--timeout-ms", "20000"});
    ASSERT_EQ(active.status, 0) << active.output << connect.output;

    // The peer's tunnel address answers ping and DNS, through the tunnel only: this namespace
    // reaches 10.77.0.0/24 through the tunnel device alone.
    auto ping = runShell("ping -q -n -c 3 -w 15 10.77.0.1");
    EXPECT_EQ(ping.status, 0) << ping.output << demo->output() << ctl({"tunnel", "status", "quilvex", "--verbose"}).output;
    EXPECT_EQ(askDns("10.77.0.1", "www.quilvex.localhost"), "127.0.0.1");
    EXPECT_EQ(askDns("10.77.0.1", "node1.www.quilvex.localhost"), "10.78.0.2");
    EXPECT_NE(runShell("ip route get 10.77.0.1").output.find("dev qvx"), std::string::npos);
    // The tunnel server's port that the client's connection check knocks on answers.
    EXPECT_EQ(runShell("timeout 5 bash -c 'exec 3<>/dev/tcp/10.78.0.2/22'").status, 0);

    auto disconnect = ctl({"page", "message", "discClicked", "--deployment", deployment, "--cookies", cookies, "--wait", "1000"});
    EXPECT_EQ(disconnect.status, 0) << disconnect.output;
    auto inactive = ctl({"tunnel", "status", "quilvex", "--wait", "inactive", "--timeout-ms", "20000"});
    EXPECT_EQ(inactive.status, 0) << inactive.output;

    EXPECT_EQ(demo->stop(SIGTERM, 10s), 0) << demo->output();
    demo.reset();
    EXPECT_FALSE(fs::exists(peerNamespace));
    EXPECT_EQ(runShell("ip -o link show").output.find("qvxd"), std::string::npos);  // the veth went with it
}

TEST_F(DemoTunnelTest, WithoutTheRightToANamespaceTheDemoStartsAndSaysWhy) {
    if (runShell("command -v setpriv >/dev/null").status != 0) GTEST_SKIP() << "needs setpriv";
    ASSERT_NO_FATAL_FAILURE(startDemo("/usr/bin/setpriv --bounding-set -sys_admin"));
    EXPECT_TRUE(banner["tunnel-peer"].starts_with("not running: its network namespace needs root")) << demo->output();
    EXPECT_EQ(banner.count("site"), 1u);
}

}  // namespace
}  // namespace quilvex::testing

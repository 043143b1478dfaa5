// The built network helper, socket-activated as systemd starts it, in network namespaces of its
// own, with a stand-in provider that runs as an ordinary user and uses the provider's adapter.
// Root only (skips otherwise). Namespace A is the user's machine, with its default route over
// a veth pair to namespace B, the network outside.
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"
#include "platform/ProviderStatusFile.h"
#include "tunnel-config/keys/Keys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quilvex::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";

std::string sh(const std::string& command) { return runShell(command).output; }
bool ok(const std::string& command) { return runShell(command).status == 0; }

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A helper started the way systemd starts it: the listening socket as descriptor 3,
// LISTEN_FDS and LISTEN_PID set (ip netns exec keeps the pid).
class ActivatedHelper {
public:
    ActivatedHelper(const std::string& ns, const fs::path& dir, const std::string& provider,
                    const std::string& systemBus = {}, int requestTimeoutMs = 2000) {
        fs::path socketPath = dir / "helper.sock";
        ::unlink(socketPath.c_str());
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0)
            return;
        ::chmod(socketPath.c_str(), 0666);
        std::string state = (dir / "state").string(), resolv = (dir / "etc/resolv.conf").string();
        std::string log = (dir / "helper.log").string();
        // Everything the child needs is made before the fork: after it, only plain system calls.
        std::vector<std::string> env{"LISTEN_FDS=1", "LISTEN_PID=0000000000"};
        if (!systemBus.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + systemBus);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{kIp, "netns", "exec", ns, NETWORK_HELPER, "--provider", provider,
                                      "--state-dir", state, "--resolv-conf", resolv, "--request-timeout-ms",
                                      std::to_string(requestTimeoutMs)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            // LISTEN_PID is this process's pid, which ip netns exec keeps for the helper.
            char* digits = env[1].data() + std::strlen("LISTEN_PID=");
            for (long v = ::getpid(), i = 9; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
            if (listener == 3) ::fcntl(3, F_SETFD, 0);
            else ::dup2(listener, 3);
            ::dup2(out, 2);
            ::execve(kIp, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(listener);
    }
    ~ActivatedHelper() { kill(SIGKILL); }
    void kill(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

class NetworkHelperNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!ok("command -v nft >/dev/null && command -v setpriv >/dev/null"))
            GTEST_SKIP() << "needs nft and setpriv";
        auto id = std::to_string(::getpid());
        a_ = "qvxnh" + id + "a";
        b_ = "qvxnh" + id + "b";
        if (!ok("ip netns add " + a_) || !ok("ip netns add " + b_)) GTEST_SKIP() << "cannot create network namespaces";
        ASSERT_TRUE(ok("ip link add qa" + id + " netns " + a_ + " type veth peer name qb" + id + " netns " + b_));
        veth_ = "qa" + id;
        std::string inA = "ip netns exec " + a_ + " ", inB = "ip netns exec " + b_ + " ";
        ASSERT_TRUE(ok(inA + "ip link set lo up && " + inA + "ip link set " + veth_ + " up && " + inA + "ip addr add 10.77.0.1/24 dev " +
                       veth_ + " && " + inA + "ip route add default via 10.77.0.2"));
        ASSERT_TRUE(ok(inB + "ip link set lo up && " + inB + "ip link set qb" + id + " up && " + inB +
                       "ip addr add 10.77.0.2/24 dev qb" + id));
        // The link-local address comes when the link is up and its duplicate check is done; the
        // state before the tunnel is taken after that.
        for (int i = 0; i < 200 && !ok(inA + "ip -6 addr show dev " + veth_ + " scope link | grep -v tentative | grep -q inet6");
             ++i)
            std::this_thread::sleep_for(25ms);
        dir_ = fs::path(QUILVEX_BINARY_DIR) / "network-helper-tests" / id;
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "etc");
        fs::permissions(dir_, fs::perms(0755));
        std::ofstream(dir_ / "etc/resolv.conf") << "# the machine's own\nnameserver 10.77.0.2\noptions edns0\n";
        fs::permissions(dir_ / "etc/resolv.conf", fs::perms(0640));
    }
    void TearDown() override {
        helper_.reset();
        clients_.clear();
        for (const auto& ns : {a_, b_}) {
            if (ns.empty()) continue;
            runShell("ip netns pids " + ns + " | xargs -r kill -9");
            runShell("ip netns delete " + ns);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Everything the tunnel may change, as text.
    std::string snapshot() {
        std::string in = "ip netns exec " + a_ + " ";
        return sh(in + "ip -4 rule; " + in + "ip -6 rule; " + in + "ip -4 route show table all; " + in +
                  "ip -6 route show table all; " + in + "nft list ruleset; " + in + "ip -br link") +
               "--- resolv.conf " + std::to_string(fs::status(dir_ / "etc/resolv.conf").permissions() == fs::perms(0640)) +
               "\n" + readAll(dir_ / "etc/resolv.conf");
    }
    // How many tunnels the helper has undone so far, from its log.
    int undoneCount() {
        auto log = readAll(dir_ / "helper.log");
        int n = 0;
        for (auto at = log.find("undone"); at != std::string::npos; at = log.find("undone", at + 1)) ++n;
        return n;
    }
    // Waits for the helper's next undo after `count` and prints how long it took; true when it
    // came within `limit`.
    bool undoneWithin(int count, std::chrono::milliseconds limit) {
        auto start = std::chrono::steady_clock::now();
        while (undoneCount() <= count) {
            if (std::chrono::steady_clock::now() - start > 20s) return false;
            std::this_thread::sleep_for(5ms);
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << "[ measured ] undone " << took.count() << " ms after the end of the provider or the helper\n";
        return took <= limit;
    }

    void startHelper(const std::string& provider = HELPER_CLIENT, const std::string& systemBus = {},
                     int requestTimeoutMs = 2000) {
        helper_.reset();
        helper_ = std::make_unique<ActivatedHelper>(a_, dir_, provider, systemBus, requestTimeoutMs);
    }
    // The stand-in provider as user `uid`, asking for a tunnel.
    ChildProcess& client(const std::vector<std::string>& args, int uid = 65534) {
        std::vector<std::string> all{"netns", "exec", a_, "/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups", HELPER_CLIENT,
                                     (dir_ / "helper.sock").string()};
        all.insert(all.end(), args.begin(), args.end());
        clients_.push_back(std::make_unique<ChildProcess>(kIp, all, std::vector<std::string>{},
                                                         dir_ / ("client" + std::to_string(clients_.size()) + ".out")));
        return *clients_.back();
    }
    static std::vector<std::string> fullTunnel() {
        return {"apply", "--address", "10.8.0.2/32", "--address", "fd00:8::2/128", "--route", "0.0.0.0/0",
                "--route", "10.9.0.0/16", "--exclude", "198.51.100.0/24", "--dns", "10.8.0.1"};
    }
    std::string inA(const std::string& command) { return sh("ip netns exec " + a_ + " " + command); }

    std::string a_, b_, veth_;
    fs::path dir_;
    std::unique_ptr<ActivatedHelper> helper_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
};

TEST_F(NetworkHelperNamespace, FullTunnelRoutesAroundOnlyMarkedPacketsAndBlocksLeaks) {
    auto before = snapshot();
    ASSERT_TRUE(ok("ip netns exec " + a_ + " ping -c1 -W1 -I " + veth_ + " 10.77.0.2 >/dev/null"));
    startHelper();
    auto& provider = client(fullTunnel());
    ASSERT_TRUE(provider.waitForOutput("up quilvex0 mark=29046", 20s)) << provider.output() << readAll(dir_ / "helper.log");

    // The default route goes through the tunnel; the tunnel's own (marked) packets and the
    // direct range go around it; the tunnel's other ranges and DNS server go through it.
    EXPECT_NE(inA("ip route get 203.0.113.9").find("dev quilvex0"), std::string::npos);
    EXPECT_NE(inA("ip route get 10.77.0.2 mark 29046").find("dev " + veth_), std::string::npos);
    EXPECT_NE(inA("ip route get 198.51.100.7").find("dev " + veth_), std::string::npos);
    EXPECT_NE(inA("ip route get 10.9.3.4").find("dev quilvex0"), std::string::npos);
    EXPECT_NE(inA("ip route get 10.8.0.1").find("dev quilvex0"), std::string::npos);
    // IPv6 is carried by the configuration's address only: other IPv6 is unreachable.
    EXPECT_NE(inA("ip -6 route get 2001:db8::1 2>&1").find("No route to host"), std::string::npos);
    // A packet sent around the tunnel is dropped; the marked one passes.
    EXPECT_FALSE(ok("ip netns exec " + a_ + " ping -c1 -W1 -I " + veth_ + " 10.77.0.2 >/dev/null"));
    EXPECT_TRUE(ok("ip netns exec " + a_ + " ping -c1 -W1 -m 29046 10.77.0.2 >/dev/null"));
    EXPECT_NE(readAll(dir_ / "etc/resolv.conf").find("nameserver 10.8.0.1\n"), std::string::npos);

    int undone = undoneCount();
    provider.stop(SIGTERM);
    EXPECT_TRUE(undoneWithin(undone, 1s));
    EXPECT_EQ(snapshot(), before);
}

// A direct range inside a split tunnel's allowed range goes around the tunnel, over the
// machine's own default route; the rest of the allowed range and the LAN keep their ways.
TEST_F(NetworkHelperNamespace, ADirectRangeInsideASplitTunnelGoesAroundIt) {
    ASSERT_TRUE(ok("ip netns exec " + b_ + " ip addr add 10.1.0.9/32 dev lo"));
    auto before = snapshot();
    startHelper();
    auto& provider = client({"apply", "--address", "10.8.0.2/32", "--route", "10.0.0.0/8", "--exclude", "10.1.0.0/16"});
    ASSERT_TRUE(provider.waitForOutput("up quilvex0", 20s)) << provider.output() << readAll(dir_ / "helper.log");

    auto installed = inA("ip -4 route show dev quilvex0");
    EXPECT_NE(installed.find("10.0.0.0/16 "), std::string::npos) << installed;
    EXPECT_NE(installed.find("10.128.0.0/9 "), std::string::npos) << installed;
    EXPECT_EQ(installed.find("10.1.0.0"), std::string::npos) << installed;
    EXPECT_EQ(installed.find("10.0.0.0/8"), std::string::npos) << installed;
    EXPECT_NE(inA("ip route get 10.1.0.9").find("via 10.77.0.2 dev " + veth_), std::string::npos);
    EXPECT_NE(inA("ip route get 10.2.3.4").find("dev quilvex0"), std::string::npos);
    EXPECT_NE(inA("ip route get 10.77.0.2").find("dev " + veth_), std::string::npos);
    EXPECT_TRUE(ok("ip netns exec " + a_ + " ping -c1 -W2 10.1.0.9 >/dev/null"));

    int undone = undoneCount();
    provider.stop(SIGTERM);
    EXPECT_TRUE(undoneWithin(undone, 1s));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(NetworkHelperNamespace, ReleaseAndStopUndo) {
    auto before = snapshot();
    startHelper();
    auto args = fullTunnel();
    args.push_back("--release");
    auto& first = client(args);
    ASSERT_TRUE(first.waitForOutput("released", 20s)) << first.output() << readAll(dir_ / "helper.log");
    EXPECT_EQ(snapshot(), before);
    auto& second = client(fullTunnel());
    ASSERT_TRUE(second.waitForOutput("up quilvex0", 20s)) << second.output();
    // systemd stopping the helper: it undoes the tunnel before it ends.
    helper_->kill(SIGTERM);
    EXPECT_EQ(snapshot(), before) << readAll(dir_ / "helper.log");
}

TEST_F(NetworkHelperNamespace, SigkillOfTheProviderOrTheHelperLeavesNothingBehind) {
    auto before = snapshot();
    startHelper();
    auto& provider = client(fullTunnel());
    ASSERT_TRUE(provider.waitForOutput("up quilvex0", 20s)) << provider.output() << readAll(dir_ / "helper.log");
    int undone = undoneCount();
    provider.stop(SIGKILL);
    EXPECT_TRUE(undoneWithin(undone, 1s));
    EXPECT_EQ(snapshot(), before);

    // The helper killed mid-tunnel finds its record at the next start.
    auto& again = client(fullTunnel());
    ASSERT_TRUE(again.waitForOutput("up quilvex0", 20s)) << again.output();
    ASSERT_NE(snapshot(), before);
    helper_->kill(SIGKILL);
    undone = undoneCount();
    startHelper();
    // Timed from the moment the new helper runs and has found the record, not from its start-up.
    for (int i = 0; i < 2000 && readAll(dir_ / "helper.log").find("found the record") == std::string::npos; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(undoneWithin(undone, 1s));
    EXPECT_EQ(snapshot(), before) << readAll(dir_ / "helper.log");
}

TEST_F(NetworkHelperNamespace, RefusesOtherProgramsRootAndASecondTunnelBeforeAnythingChanges) {
    auto before = snapshot();
    startHelper("/bin/true");
    auto& stranger = client(fullTunnel());
    ASSERT_TRUE(stranger.waitForOutput("failed notPermitted", 20s)) << stranger.output();
    EXPECT_NE(stranger.output().find("is not the bundle's tunnel provider"), std::string::npos);
    EXPECT_EQ(snapshot(), before);

    startHelper();
    auto& asRoot = client(fullTunnel(), 0);
    ASSERT_TRUE(asRoot.waitForOutput("failed notPermitted", 20s)) << asRoot.output();
    auto& provider = client(fullTunnel());
    ASSERT_TRUE(provider.waitForOutput("up quilvex0", 20s)) << provider.output();
    auto during = snapshot();
    auto& otherUser = client(fullTunnel(), 65533);
    ASSERT_TRUE(otherUser.waitForOutput("failed busy", 20s)) << otherUser.output();
    EXPECT_NE(otherUser.output().find("another user's tunnel is up"), std::string::npos);
    auto& sameUser = client(fullTunnel());
    ASSERT_TRUE(sameUser.waitForOutput("failed busy", 20s)) << sameUser.output();
    EXPECT_EQ(snapshot(), during);
}

TEST_F(NetworkHelperNamespace, BadRequestsGetAClearErrorAndChangeNothing) {
    auto before = snapshot();
    startHelper();
    struct Case {
        std::vector<std::string> fields;
        const char* expected;
    };
    const Case cases[] = {
        {{"apply", "address", "127.0.0.9/32"}, "address outside any usable range"},
        {{"apply", "address", "10.8.0.2/32", "mtu", "0"}, "MTU 0 below 576"},
        {{"apply", "address", "10.8.0.2/32", "mtu", "65536"}, "not an MTU"},
        {{"apply", "address", "10.8.0.2/32", "--many-routes", "100000"}, "over the limit"},
        {{"apply", "address", "10.8.0.2/32", "--many-routes", "20000"}, "more than 16384 route entries"},
        {{"apply", "address", "10.8.0.2/32", "interfaceName", "a/b"}, "unknown setting"},
        {{"format", "/"}, "unexpected request"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"raw"};
        args.insert(args.end(), c.fields.begin(), c.fields.end());
        auto& raw = client(args);
        EXPECT_TRUE(raw.waitForOutput(c.expected, 20s)) << c.expected << ": " << raw.output();
        EXPECT_NE(raw.output().find("error\nsettingsRefused\n"), std::string::npos) << raw.output();
    }
    EXPECT_EQ(snapshot(), before);
}

// A client that connects and sends nothing, or half a request, holds its slot until the request
// time runs out (5 s in production; shortened here through the helper's own option), then it
// gets its refusal and is closed, and the tunnel of a real provider still comes up.
TEST_F(NetworkHelperNamespace, AStalledRequestIsDroppedAtItsDeadline) {
    constexpr int kDeadlineMs = 400;
    startHelper(HELPER_CLIENT, {}, kDeadlineMs);
    for (const char* bytes : {"0", "2", "12"}) {
        auto& stalled = client({"stall", bytes});
        ASSERT_TRUE(stalled.waitForOutput(" ms\n", 20s)) << bytes << ": " << stalled.output();
        EXPECT_NE(stalled.output().find("no complete request in time"), std::string::npos) << stalled.output();
        auto at = stalled.output().find("closed after ");
        ASSERT_NE(at, std::string::npos);
        int took = std::atoi(stalled.output().c_str() + at + 13);
        EXPECT_GE(took, kDeadlineMs - 50) << bytes;  // the connect itself is counted
        EXPECT_LT(took, kDeadlineMs + 1500) << bytes;
    }
    auto& provider = client(fullTunnel());
    EXPECT_TRUE(provider.waitForOutput("up quilvex0", 20s)) << provider.output() << readAll(dir_ / "helper.log");
}

TEST_F(NetworkHelperNamespace, WorksWhenTheKernelHasIpv6Disabled) {
    ASSERT_TRUE(ok("ip netns exec " + a_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    auto before = snapshot();
    startHelper();
    auto& provider = client(fullTunnel());
    ASSERT_TRUE(provider.waitForOutput("up quilvex0", 20s)) << provider.output() << readAll(dir_ / "helper.log");
    EXPECT_NE(inA("ip route get 203.0.113.9").find("dev quilvex0"), std::string::npos);
    EXPECT_NE(readAll(dir_ / "helper.log").find("IPv6 is disabled in the kernel"), std::string::npos);
    int undone = undoneCount();
    provider.stop(SIGKILL);
    EXPECT_TRUE(undoneWithin(undone, 1s));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(NetworkHelperNamespace, DnsGoesThroughResolvedWhenItRuns) {
    // A bus of the test's own at a path (an abstract socket would stay outside the namespace),
    // with a stand-in for resolved's manager that prints the calls it gets.
    ChildProcess bus("/usr/bin/dbus-daemon",
                     {"--session", "--nofork", "--print-address", "--address=unix:path=" + (dir_ / "bus").string()}, {},
                     dir_ / "bus.out");
    ASSERT_TRUE(bus.waitForOutput("unix:path=", 10s)) << bus.output();
    std::string address = "unix:path=" + (dir_ / "bus").string();
    ChildProcess resolved("/usr/bin/python3", {QUILVEX_SOURCE_DIR "/tests/network-helper/fake_resolved.py"},
                          {"DBUS_SESSION_BUS_ADDRESS=" + address}, dir_ / "resolved.out");
    ASSERT_TRUE(resolved.waitForOutput("owned", 20s)) << resolved.output();
    auto before = snapshot();
    startHelper(HELPER_CLIENT, address);
    auto& provider = client(fullTunnel());
    ASSERT_TRUE(provider.waitForOutput("up quilvex0", 20s)) << provider.output() << readAll(dir_ / "helper.log");
    std::string index = inA("cat /sys/class/net/quilvex0/ifindex");
    index.erase(index.find_last_not_of("\n") + 1);
    EXPECT_TRUE(resolved.waitForOutput("SetLinkDNS " + index + " ['10.8.0.1']", 5s)) << resolved.output();
    EXPECT_TRUE(resolved.waitForOutput("SetLinkDomains " + index + " [('.', True)]", 5s)) << resolved.output();
    EXPECT_TRUE(resolved.waitForOutput("SetLinkDefaultRoute " + index + " True", 5s)) << resolved.output();
    // The fallback file is left alone while resolved does the work.
    EXPECT_EQ(readAll(dir_ / "etc/resolv.conf"), "# the machine's own\nnameserver 10.77.0.2\noptions edns0\n");
    provider.stop(SIGKILL);
    EXPECT_TRUE(resolved.waitForOutput("RevertLink " + index, 5s)) << resolved.output();
    EXPECT_EQ(snapshot(), before);
}

// The real tunnel provider of the built bundle, started by quilvexctl as an ordinary user (with a
// secret store of that user's own), gets its full tunnel from the helper and carries it to
// `quilvexctl tunnel serve` in namespace B, whose DNS server answers on every address there.
// DNS sent to the tunnel's server is answered through the tunnel; the same server asked at its
// outside address, around the tunnel, answers no more.
TEST_F(NetworkHelperNamespace, AFullTunnelToALivePeerAnswersDnsThroughTheTunnel) {
#ifndef QUILVEX_TEST_HOOKS
    GTEST_SKIP() << "built without QUILVEX_TEST_HOOKS: the provider would ask the system's helper, not the test's";
#endif
    if (!ok("command -v dig >/dev/null && command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null"))
        GTEST_SKIP() << "needs dig, dbus-run-session and gnome-keyring-daemon";
    const fs::path app = QUILVEX_APP_DIR;
    const std::string ctl = (app / "Contents/MacOS/quilvexctl").string();
    const std::string provider = (app / "Contents/Library/SystemExtensions/com.dravenholt.quilvex.packetTunnelSE.systemextension/"
                                        "Contents/MacOS/com.dravenholt.quilvex.packetTunnelSE")
                                     .string();
    auto clientKey = PrivateKey::generate(), serverKey = PrivateKey::generate();

    ChildProcess dns(kIp, {"netns", "exec", b_, "/usr/bin/python3", QUILVEX_SOURCE_DIR "/tests/network-helper/peer_dns.py"},
                     {}, dir_ / "dns.out");
    ASSERT_TRUE(dns.waitForOutput("ready", 10s)) << dns.output();
    std::ofstream(dir_ / "peer.conf") << "[Interface]\nPrivateKey = " << serverKey.base64Text()
                                      << "\nListenPort = 51820\nAddress = 10.8.0.1/24\n\n[Peer]\nPublicKey = "
                                      << clientKey.derivedPublicKey().base64Text() << "\nAllowedIPs = 10.8.0.2/32\n";
    ChildProcess peer(kIp, {"netns", "exec", b_, ctl, "tunnel", "serve", (dir_ / "peer.conf").string()}, {}, dir_ / "peer.out");
    ASSERT_TRUE(peer.waitForOutput("interface: ", 20s)) << peer.output();

    auto query = [&](const char* server) { return inA(std::string("dig +short +time=2 +tries=2 @") + server + " app.example.test A"); };
    // Before the tunnel the outside server answers at its outside address.
    ASSERT_EQ(query("10.77.0.2"), "192.0.2.53\n") << dns.output();
    auto before = snapshot();

    // The user's folders and the configuration, theirs alone (in the temporary folder: the
    // provider's socket path must stay short).
    TempDir userDir;
    const fs::path& user = userDir.path();
    for (const char* sub : {"home", "config", "data", "run"}) fs::create_directories(user / sub);
    std::ofstream(user / "quilvex.conf") << "[Interface]\nPrivateKey = " << clientKey.base64Text()
                                         << "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = "
                                         << serverKey.derivedPublicKey().base64Text()
                                         << "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 10.77.0.2:51820\n";
    ASSERT_TRUE(ok("chown -R 65534:65534 " + user.string() + " && chmod 700 " + (user / "run").string()));

    startHelper(provider);
    std::vector<std::string> args{"netns", "exec", a_, "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "LANG=C", "HOME=" + (user / "home").string(),
                                  "TMPDIR=" + (user / "home").string(), "XDG_CONFIG_HOME=" + (user / "config").string(),
                                  "XDG_DATA_HOME=" + (user / "data").string(), "XDG_RUNTIME_DIR=" + (user / "run").string(),
                                  "QUILVEX_TEST_NETWORK_HELPER=" + (dir_ / "helper.sock").string()};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) args.push_back(std::string(name) + "=" + v);
    for (std::string word : {QUILVEX_SOURCE_DIR "/scripts/with-session.sh", "/bin/sh", "-c"}) args.push_back(word);
    args.push_back(ctl + " tunnel add " + (user / "quilvex.conf").string() + " --name quilvex && " + ctl +
                   " tunnel start quilvex");
    auto connect = runProgram(kIp, args, {}, dir_ / "connect", 60s);
    ASSERT_EQ(connect.status, 0) << connect.output << readAll(dir_ / "helper.log");
    ASSERT_NE(connect.output.find("active\n"), std::string::npos) << connect.output;

    EXPECT_NE(inA("ip route get 203.0.113.9").find("dev quilvex0"), std::string::npos);
    EXPECT_NE(readAll(dir_ / "etc/resolv.conf").find("nameserver 10.8.0.1\n"), std::string::npos);
    // Answered, and the server saw the query come from the client's tunnel address.
    EXPECT_EQ(query("10.8.0.1"), "192.0.2.53\n") << dns.output() << peer.output();
    EXPECT_TRUE(dns.waitForOutput("query app.example.test from 10.8.0.2", 5s)) << dns.output();
    // Around the tunnel: dropped on the way out, never answered (the one query from the
    // outside address is the one before the tunnel).
    EXPECT_NE(query("10.77.0.2").find("no servers could be reached"), std::string::npos);
    auto seen = dns.output();
    EXPECT_EQ(seen.find("from 10.77.0.1"), seen.rfind("from 10.77.0.1")) << seen;

    // The provider stops as it does when the user disconnects; the machine is as it was.
    std::string id;
    for (const auto& e : fs::directory_iterator(user / "config/quilvex/vpn"))
        if (e.path().extension() == ".json") id = e.path().stem().string();
    auto status = readProviderStatus(user / "run/quilvex/tunnels", id);
    ASSERT_TRUE(status && status->pid > 0);
    ::kill(status->pid, SIGTERM);
    for (int i = 0; i < 1000 && readAll(dir_ / "helper.log").find("tunnel released") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(readAll(dir_ / "helper.log").find("tunnel released"), std::string::npos) << readAll(dir_ / "helper.log");
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace quilvex::testing

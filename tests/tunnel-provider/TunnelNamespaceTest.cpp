// The tunnel end to end between two network namespaces joined by a veth pair: in one, the real
// tunnel provider started by quilvexctl as the client would start it; in the other,
// `quilvexctl tunnel serve` as the responding peer. Traffic crosses the real TUN devices and the
// real UDP sockets. tshark, run as a black box on a capture of the veth and the initiator's
// key log, checks the protocol independently. Needs root (skipped otherwise); every name
// carries this process's id, so runs of other people on the machine never meet ours.
#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"
#include "platform/Files.h"
#include "platform/ProviderStatusFile.h"
#include "platform/UnixSocket.h"
#include "tunnel-config/keys/Keys.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace quilvex::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kApp = QUILVEX_APP_DIR;
const std::string kCtl = (kApp / "Contents/MacOS/quilvexctl").string();
const std::string kTransfer = QUILVEX_TRANSFER_TOOL;
constexpr const char* kServerAddress = "192.168.77.1";
constexpr const char* kClientAddress = "192.168.77.2";
constexpr const char* kServerInner = "10.77.0.1";
constexpr int kPort = 51820;

std::string lastLine(const std::string& text) {
    auto end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    auto start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class TunnelNamespaceTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string tag = std::to_string(::getpid());
    std::string nsA = "qvxa" + tag, nsB = "qvxb" + tag, vethA = "qva" + tag, vethB = "qvb" + tag;
    fs::path config = dir / "config", data = dir / "data", runtime = dir / "run";
    fs::path keyLog = dir / "keys.log";
    PrivateKey clientKey = PrivateKey::generate(), serverKey = PrivateKey::generate();
    std::unique_ptr<ChildProcess> server;
    bool namespaces = false;

    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "needs root for network namespaces and a veth pair";
        if (runShell("command -v ip >/dev/null").status != 0) GTEST_SKIP() << "needs iproute2";
        fs::create_directories(config);
        fs::create_directories(data);
        ASSERT_TRUE(makePrivateDirectory(runtime));
        namespaces = true;
        ASSERT_EQ(sh("ip netns add " + nsA + " && ip netns add " + nsB + " && ip link add " + vethA +
                     " netns " + nsA + " type veth peer name " + vethB + " netns " + nsB),
                  0);
        ASSERT_EQ(inA("ip link set lo up && ip addr add " + std::string(kClientAddress) + "/24 dev " + vethA +
                      " && ip link set " + vethA + " up"),
                  0);
        ASSERT_EQ(inB("ip link set lo up && ip addr add " + std::string(kServerAddress) + "/24 dev " + vethB +
                      " && ip link set " + vethB + " up"),
                  0);
    }

    void TearDown() override {
        if (auto r = readProviderStatus(runtime / "quilvex" / "tunnels", providerId()); r && r->pid > 0)
            ::kill(r->pid, SIGTERM);
        if (server) server->stop(SIGTERM, 5s);
        if (namespaces) sh("ip netns del " + nsA + "; ip netns del " + nsB);
    }

    int sh(const std::string& command) { return runShell(command + " >/dev/null 2>&1").status; }
    int inA(const std::string& command) { return sh("ip netns exec " + nsA + " sh -c '" + command + "'"); }
    int inB(const std::string& command) { return sh("ip netns exec " + nsB + " sh -c '" + command + "'"); }

    std::vector<std::string> env() const {
        return {"XDG_CONFIG_HOME=" + config.string(), "XDG_DATA_HOME=" + data.string(),
                "XDG_RUNTIME_DIR=" + runtime.string(), "LANG=C", "QUILVEX_TEST_KEYLOG=" + keyLog.string()};
    }
    Finished ctl(const std::string& ns, std::vector<std::string> args) {
        std::vector<std::string> all = {"netns", "exec", ns, kCtl, "tunnel"};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram("/usr/sbin/ip", all, env(), dir / "ctl", 30s);
    }
    std::string providerId() const {
        std::error_code ec;
        for (fs::directory_iterator it(config / "quilvex" / "vpn", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") return it->path().stem().string();
        return "none";
    }

    // The responding peer in B, its [Peer] the client.
    void startServer() {
        fs::path file = dir / "server.conf";
        ASSERT_TRUE(writeFileAtomically(file,
                                        "[Interface]\nPrivateKey = " + serverKey.base64Text() + "\nListenPort = " +
                                            std::to_string(kPort) + "\nAddress = 10.77.0.1/32\n\n[Peer]\nPublicKey = " +
                                            clientKey.derivedPublicKey().base64Text() + "\nAllowedIPs = 10.77.0.2/32\n",
                                        0600));
        server = std::make_unique<ChildProcess>("/usr/sbin/ip",
                                                std::vector<std::string>{"netns", "exec", nsB, kCtl, "tunnel", "serve", file.string()},
                                                std::vector<std::string>{}, dir / "server.out");
        ASSERT_TRUE(server->waitForOutput("interface: ", 20s)) << server->output();
        EXPECT_NE(server->output().find("public key: " + serverKey.derivedPublicKey().base64Text()), std::string::npos);
        EXPECT_NE(server->output().find("listening port: " + std::to_string(kPort)), std::string::npos);
    }

    // The client's tunnel, added and started through quilvexctl; the provider runs in A.
    void startProvider() {
        fs::path file = dir / "quilvex.conf";
        ASSERT_TRUE(writeFileAtomically(file,
                                        "[Interface]\nPrivateKey = " + clientKey.base64Text() +
                                            "\nAddress = 10.77.0.2/32\n\n[Peer]\nPublicKey = " +
                                            serverKey.derivedPublicKey().base64Text() + "\nAllowedIPs = 10.77.0.0/24\nEndpoint = " +
                                            kServerAddress + ":" + std::to_string(kPort) + "\n",
                                        0600));
        auto add = ctl(nsA, {"add", file.string(), "--name", "quilvex"});
        ASSERT_EQ(add.status, 0) << add.output;
        auto start = ctl(nsA, {"start", "quilvex"});
        ASSERT_EQ(start.status, 0) << start.output;
        ASSERT_EQ(lastLine(start.output), "active");
    }

    bool ping(int count = 3) { return inA("ping -q -c " + std::to_string(count) + " -w 15 " + kServerInner) == 0; }

    // A transfer from A to B through the tunnel; `during` runs while it is under way.
    void transfer(std::uint64_t bytes, std::uint64_t rate, const std::function<void()>& during = {}) {
        ChildProcess receiver("/usr/sbin/ip", {"netns", "exec", nsB, kTransfer, "recv", "5001"}, {}, dir / "recv.out");
        ASSERT_TRUE(receiver.waitForOutput("ready", 10s)) << receiver.output();
        ChildProcess sender("/usr/sbin/ip",
                            {"netns", "exec", nsA, kTransfer, "send", kServerInner, "5001", std::to_string(bytes), std::to_string(rate)},
                            {}, dir / "send.out");
        if (during) during();
        EXPECT_EQ(sender.stop(0, 120s), 0) << sender.output();
        EXPECT_EQ(receiver.stop(0, 10s), 0);
        auto sent = lastLine(sender.output());
        EXPECT_TRUE(sent.starts_with(std::to_string(bytes) + " ")) << sent;
        EXPECT_EQ(lastLine(receiver.output()), sent);
    }
};

std::string tsharkFields(const fs::path& capture, const fs::path& keyLog, const std::string& filter, const std::string& field) {
    return runShell("tshark -n -r '" + capture.string() + "' -o 'wg.keylog_file:" + keyLog.string() +
                    "' -o wg.dissect_packet:TRUE -d udp.port==" + std::to_string(kPort) + ",wg -Y '" + filter +
                    "' -T fields -e " + field + " 2>/dev/null")
        .output;
}

TEST_F(TunnelNamespaceTest, PingAndA100MegabyteTransferCrossTheTunnelAndTsharkDecryptsThem) {
    bool haveTshark = runShell("command -v tshark >/dev/null && command -v tcpdump >/dev/null").status == 0;
    fs::path capture = dir / "veth.pcap";
    std::unique_ptr<ChildProcess> tcpdump;
    if (haveTshark) {
        // The tunnel hands the kernel runs of datagrams to cut (UDP GSO) and a veth passes them
        // on whole; the capture must show them one by one, as a wire carries them.
        ASSERT_EQ(inA("ip link set dev " + vethA + " gso_max_segs 1"), 0);
        ASSERT_EQ(inB("ip link set dev " + vethB + " gso_max_segs 1"), 0);
        // From before the first handshake; the first few thousand datagrams hold the handshake,
        // the pings and the start of the transfer.
        tcpdump = std::make_unique<ChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", nsA, "tcpdump", "-n", "-U", "-Z", "root", "-i", vethA, "-c", "3000", "-w",
                                     capture.string(), "udp", "port", std::to_string(kPort)},
            std::vector<std::string>{}, dir / "tcpdump.out");
        ASSERT_TRUE(tcpdump->waitForOutput("listening on", 10s)) << tcpdump->output();
    }
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startProvider());
    EXPECT_TRUE(ping());

    // What the user sees: the latest handshake and the bytes moved (published once a second).
    std::string verbose;
    for (int i = 0; i < 30 && verbose.find(" s ago") == std::string::npos; ++i) {
        verbose = ctl(nsA, {"status", "quilvex", "--verbose"}).output;
        if (verbose.find(" s ago") == std::string::npos) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(verbose.starts_with("active\nlast handshake: ")) << verbose;
    EXPECT_NE(verbose.find(" s ago\nbytes sent: "), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("bytes received: 0\n"), std::string::npos) << verbose;

    transfer(100ull << 20, 0);

    auto stop = ctl(nsA, {"stop", "quilvex"});
    EXPECT_EQ(stop.status, 0) << stop.output;
    EXPECT_FALSE(fs::exists(runtime / "quilvex" / "tunnels" / (providerId() + ".stats")));

    if (!haveTshark) GTEST_SKIP() << "tshark or tcpdump missing: the independent check did not run";
    tcpdump->stop(SIGINT, 10s);
#ifndef QUILVEX_TEST_HOOKS
    GTEST_SKIP() << "built without QUILVEX_TEST_HOOKS: no key log for tshark";
#endif
    ASSERT_TRUE(fs::exists(keyLog)) << "the provider wrote no key log";
    // The analyser decrypted the initiation's static key (ours) and took the response as valid,
    std::string statics = tsharkFields(capture, keyLog, "wg.type == 1", "wg.static");
    EXPECT_NE(statics.find(clientKey.derivedPublicKey().base64Text()), std::string::npos) << statics;
    EXPECT_NE(tsharkFields(capture, keyLog, "wg.type == 2 && wg.handshake_ok == 1", "frame.number"), "");
    // and it shows the inner ICMP and TCP packets of the transport messages.
    EXPECT_NE(tsharkFields(capture, keyLog, "wg.type == 4 && icmp.type == 8 && ip.dst == 10.77.0.1", "frame.number"), "");
    EXPECT_NE(tsharkFields(capture, keyLog, "wg.type == 4 && tcp.dstport == 5001", "frame.number"), "");
    EXPECT_EQ(tsharkFields(capture, keyLog, "wg.decryption_error", "frame.number"), "");
}

TEST_F(TunnelNamespaceTest, ATransferSurvivesTwoSecondsOfDroppedPackets) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_TRUE(ping());
    // 8 MB at 2 MB/s: the drop falls in the middle.
    transfer(8 << 20, 2 << 20, [&] {
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(inA("nft add table inet qvxdrop && nft add chain inet qvxdrop out \"{ type filter hook output priority 0; }\""
                      " && nft add chain inet qvxdrop in \"{ type filter hook input priority 0; }\""
                      " && nft add rule inet qvxdrop out udp dport " + std::to_string(kPort) + " drop"
                      " && nft add rule inet qvxdrop in udp sport " + std::to_string(kPort) + " drop"),
                  0);
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(inA("nft delete table inet qvxdrop"), 0);
    });
    EXPECT_TRUE(ping());
}

TEST_F(TunnelNamespaceTest, ATransferCrossesALinkNarrowerThanTheTunnelsDatagrams) {
    // Full-sized datagrams (1,452 bytes) do not fit a 1,280-byte link: the kernel refuses to
    // cut runs of them, so they must leave one by one (and be fragmented on the way).
    ASSERT_EQ(inA("ip link set dev " + vethA + " mtu 1280"), 0);
    ASSERT_EQ(inB("ip link set dev " + vethB + " mtu 1280"), 0);
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_TRUE(ping());
    transfer(8 << 20, 0);
}

TEST_F(TunnelNamespaceTest, TheResponderFollowsTheInitiatorToANewAddressMidTransfer) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startProvider());
    ASSERT_TRUE(ping());
    transfer(8 << 20, 2 << 20, [&] {
        std::this_thread::sleep_for(1s);
        // The new address takes over when the old one goes: the tunnel's datagrams leave from
        // 192.168.77.3 from then on, and the responder must answer there.
        ASSERT_EQ(inA("sysctl -qw net.ipv4.conf." + vethA + ".promote_secondaries=1 && ip addr add 192.168.77.3/24 dev " +
                      vethA + " && ip addr del " + kClientAddress + "/24 dev " + vethA),
                  0);
    });
    EXPECT_TRUE(ping());
}

}  // namespace
}  // namespace quilvex::testing

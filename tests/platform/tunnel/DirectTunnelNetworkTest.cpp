// The direct adapter on a real TUN device in a network namespace of the test's own; `ip`
// reads back what the kernel holds.
#include "fakes/ChildProcess.h"
#include "fakes/NetworkNamespace.h"
#include "platform/DirectTunnelNetwork.h"
#include "platform/Netlink.h"
#include "platform/TunnelNetworkFactory.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace quilvex::testing {
namespace {

// Dereferences without a check. It is used only with literals written to parse.
IpPrefix prefix(const char* text) { return *IpPrefix::parse(text); }

// 2>&1 puts ip's error text in the output, so checks such as "does not exist" can read it.
std::string ip(const std::string& args) { return runShell("ip " + args + " 2>&1").output; }

// Every test runs in its own network namespace, so the TUN device and its routes stay out of the
// host's tables. When the namespace cannot be made, the test is skipped with its reason.
class DirectTunnelNetworkTest : public ::testing::Test {
protected:
    OwnNetworkNamespace ns;
    void SetUp() override {
        if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
    }
};

TunnelNetworkSettings settings() {
    TunnelNetworkSettings s;
    s.addresses = {prefix("10.44.0.2/32"), prefix("fd44::2/128")};
    s.mtu = 1380;
    s.routes = {prefix("10.44.0.0/16"), prefix("0.0.0.0/0"), prefix("fd44::/64"), prefix("192.0.2.7/32")};
    s.dnsServers = {boost::asio::ip::make_address("10.44.0.1")};
    return s;
}

TEST_F(DirectTunnelNetworkTest, AppliesAddressesMtuAndNarrowRoutesAndUndoesThem) {
    ASSERT_TRUE(processHasNetAdmin());
    // With nullptr the factory gives the direct adapter, as the dynamic_cast below checks.
    auto network = makeTunnelNetwork(nullptr);
    ASSERT_TRUE(network);
    auto result = network->apply(settings());
    ASSERT_TRUE(std::holds_alternative<TunnelHandles>(result)) << std::get<TunnelNetworkFailure>(result).detail;
    auto& handles = std::get<TunnelHandles>(result);
    EXPECT_TRUE(handles.tun && handles.udp);
    EXPECT_TRUE(handles.interfaceName.starts_with("qvx")) << handles.interfaceName;

    std::string link = ip("-o link show dev " + handles.interfaceName);
    EXPECT_NE(link.find("mtu 1380"), std::string::npos) << link;
    // ",UP" matches within the flag list ip prints, such as "<POINTOPOINT,NOARP,UP,LOWER_UP>".
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    std::string addresses = ip("-o addr show dev " + handles.interfaceName);
    EXPECT_NE(addresses.find("10.44.0.2/32"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("fd44::2/128"), std::string::npos) << addresses;
    std::string routes = ip("route show dev " + handles.interfaceName) + ip("-6 route show dev " + handles.interfaceName);
    EXPECT_NE(routes.find("10.44.0.0/16"), std::string::npos) << routes;
    EXPECT_NE(routes.find("192.0.2.7"), std::string::npos) << routes;
    EXPECT_NE(routes.find("fd44::/64"), std::string::npos) << routes;
    // Full-tunnel routing is the network helper's work, never this adapter's.
    EXPECT_EQ(ip("route show default"), "");
    auto* direct = dynamic_cast<DirectTunnelNetwork*>(network.get());
    ASSERT_TRUE(direct);
    // skipped names what the adapter did not apply, in order: the IPv4 default route, then the DNS
    // servers.
    EXPECT_EQ(direct->skipped(), (std::vector<std::string>{"default route (IPv4)", "DNS servers"}));

    // The UDP socket is bound and non-blocking.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(handles.udp.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    // sin_port and sin6_port sit at the same offset, so this port read works for an IPv4 or an
    // IPv6 socket.
    EXPECT_NE(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port, 0);
    char byte;
    // Nothing is queued, so a blocking socket would hang here. A non-blocking one returns -1 at
    // once.
    EXPECT_LT(::recv(handles.udp.get(), &byte, 1, 0), 0);

    // release removes the routes but leaves the device while handles.tun is still open.
    network->release();
    EXPECT_EQ(ip("route show dev " + handles.interfaceName), "");
    network->release();  // idempotent
    // Closing the last descriptor of the TUN device makes it disappear, which the next check reads
    // back.
    handles.tun = UniqueFd();
    EXPECT_NE(ip("link show dev " + handles.interfaceName).find("does not exist"), std::string::npos);
}

// Each case is refused, and afterwards no TUN link and no unicast route in any table remain, so
// partial work was undone.
TEST_F(DirectTunnelNetworkTest, RefusedSettingsLeaveNothingBehind) {
    struct Case {
        const char* name;
        TunnelNetworkSettings settings;
        TunnelNetworkError error;
    };
    auto twice = settings();
    twice.addresses.push_back(prefix("10.44.0.2/32"));
    auto smallMtu = settings();
    // IPv6 needs an MTU of at least 1280, and these settings carry an IPv6 address.
    smallMtu.mtu = 1000;  // below IPv6's minimum
    auto badRoute = settings();
    badRoute.routes = {prefix("10.44.0.0/16"), prefix("10.44.0.0/16")};
    for (const auto& c : std::vector<Case>{{"same address twice", twice, TunnelNetworkError::settingsRefused},
                                           {"mtu", smallMtu, TunnelNetworkError::settingsRefused},
                                           {"same route twice", badRoute, TunnelNetworkError::settingsRefused}}) {
        // A fresh adapter for each case, so one refusal cannot affect the next.
        DirectTunnelNetwork network;
        auto result = network.apply(c.settings);
        ASSERT_TRUE(std::holds_alternative<TunnelNetworkFailure>(result)) << c.name;
        EXPECT_EQ(std::get<TunnelNetworkFailure>(result).error, c.error) << c.name;
        EXPECT_EQ(ip("-o link show type tun"), "") << c.name;
        EXPECT_EQ(ip("route show table all type unicast"), "") << c.name;
    }
}

// Netlink errors come back as errno values. Index 9999 is taken as absent in a fresh namespace,
// and lo is index 1 there.
TEST_F(DirectTunnelNetworkTest, NetlinkReportsTheKernelsRefusal) {
    auto rt = netlink::RouteSocket::open();
    ASSERT_TRUE(rt);
    auto r = rt->setMtu(9999, 1400);  // no such link
    EXPECT_EQ(r.error, ENODEV);
    EXPECT_EQ(rt->interfaceIndex("lo"), 1);
    EXPECT_TRUE(rt->setUp(1, true));
}

}  // namespace
}  // namespace quilvex::testing

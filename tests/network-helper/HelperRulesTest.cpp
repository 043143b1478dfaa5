// The network helper's validation of requests and the texts it builds from them, without root.
#include "HelperServer.h"
#include "HelperSettings.h"
#include "NetworkHelperUnits.h"
#include "RoutingPlan.h"
#include "platform/HelperTunnelNetwork.h"

#include <gtest/gtest.h>

namespace quilvex::nethelper {
namespace {

std::vector<std::string> withAddress(std::vector<std::string> extra) {
    std::vector<std::string> f{"address", "10.8.0.2/32"};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

HelperSettings parsed(const std::vector<std::string>& fields) {
    auto r = parseSettings(fields);
    if (auto* why = std::get_if<std::string>(&r)) ADD_FAILURE() << *why;
    return std::get_if<HelperSettings>(&r) ? std::get<HelperSettings>(r) : HelperSettings{};
}

TEST(NetworkHelperServer, ARequestMustArriveWithinFiveSeconds) {
    EXPECT_EQ(ServerOptions{}.requestTimeout, std::chrono::seconds(5));
}

TEST(NetworkHelperSettings, RefusesBadSettingsWithAReason) {
    std::vector<std::string> manyRoutes;
    for (std::size_t i = 0; i < 100000; ++i) {
        manyRoutes.emplace_back("route");
        manyRoutes.push_back("10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32");
    }
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        const char* reason;
    };
    const Case cases[] = {
        {"no address", {"mtu", "1420"}, "no interface address"},
        {"loopback address", {"address", "127.0.0.2/32"}, "outside any usable range"},
        {"multicast address", {"address", "224.0.0.1/32"}, "outside any usable range"},
        {"unspecified v6", {"address", "::/128"}, "outside any usable range"},
        {"prefix too long", {"address", "10.0.0.1/33"}, "not an interface address"},
        {"not an address", {"address", "10.0.0.300/32"}, "not an interface address"},
        {"zone index", {"address", "fe80::1%eth0/64"}, "not an interface address"},
        {"mtu zero", withAddress({"mtu", "0"}), "below 576"},
        {"mtu too large", withAddress({"mtu", "65536"}), "not an MTU"},
        {"mtu too small for v6", {"address", "fd00::2/128", "mtu", "1000"}, "below 1280"},
        {"route list too long", withAddress(manyRoutes), "more than 16384 route entries"},
        {"name with a slash", withAddress({"interfaceName", "../eth0"}), "unknown setting"},
        {"dns loopback", withAddress({"dns", "127.0.0.53"}), "not a DNS server"},
        {"dns text", withAddress({"dns", "ns1;rm"}), "not a DNS server"},
        {"default route excluded", withAddress({"exclude", "0.0.0.0/0"}), "cannot bypass"},
        {"odd fields", withAddress({"mtu"}), "do not pair up"},
        {"bad port", withAddress({"listenPort", "70000"}), "not a port"},
    };
    for (const auto& c : cases) {
        auto r = parseSettings(c.fields);
        auto* why = std::get_if<std::string>(&r);
        ASSERT_NE(why, nullptr) << c.name;
        EXPECT_NE(why->find(c.reason), std::string::npos) << c.name << ": " << *why;
    }
}

TEST(NetworkHelperSettings, AdapterFieldsComeBackCanonical) {
    TunnelNetworkSettings s;
    s.addresses = {*IpPrefix::parse("10.8.0.2/24"), *IpPrefix::parse("FD00:0::2/64")};
    s.routes = {*IpPrefix::parse("0.0.0.0/0"), *IpPrefix::parse("10.9.1.7/16")};
    s.excludedRoutes = {*IpPrefix::parse("192.0.2.0/24")};
    s.dnsServers = {boost::asio::ip::make_address("10.8.0.1")};
    s.listenPort = 51820;
    s.mtu = 1380;
    auto fields = helperRequestFields(s);
    ASSERT_EQ(fields.at(0), "apply");
    auto h = parsed({fields.begin() + 1, fields.end()});
    ASSERT_EQ(h.addresses.size(), 2u);
    EXPECT_EQ(h.addresses[0].text(), "10.8.0.2/24");
    EXPECT_EQ(h.addresses[1].text(), "fd00::2/64");
    EXPECT_EQ(h.routes[1].networkText(), "10.9.0.0/16");
    EXPECT_EQ(h.mtu, 1380u);
    EXPECT_EQ(h.listenPort, 51820);
    EXPECT_TRUE(h.fullTunnelV4());
    EXPECT_FALSE(h.fullTunnelV6());
}

TEST(NetworkHelperRouting, FullTunnelUsesOurTableAndBlocksTheMissingFamily) {
    auto s = parsed({"address", "10.8.0.2/32", "route", "0.0.0.0/0", "route", "10.9.0.0/16", "exclude",
                     "198.51.100.0/24", "exclude", "2001:db8::/32", "mtu", "1420"});
    SystemNames n;
    auto plan = routingPlan(s, n, true);
    EXPECT_EQ(plan.v4,
              "link set dev quilvex0 mtu 1420 up\n"
              "address add 10.8.0.2/32 dev quilvex0\n"
              "route add 10.9.0.0/16 dev quilvex0\n"
              "route add default dev quilvex0 table 29046\n"
              "route add throw 198.51.100.0/24 table 29046\n"
              "rule add table main suppress_prefixlength 0 pref 29040\n"
              "rule add not fwmark 29046 table 29046 pref 29041\n");
    // No IPv6 in the configuration: unreachable while the full tunnel is up.
    EXPECT_EQ(plan.v6,
              "route add unreachable default table 29046\n"
              "route add throw 2001:db8::/32 table 29046\n"
              "rule add table main suppress_prefixlength 0 pref 29040\n"
              "rule add not fwmark 29046 table 29046 pref 29041\n");
    EXPECT_EQ(routingPlan(s, n, false).v6, "");
}

TEST(NetworkHelperRouting, SplitTunnelHasNoRulesAndNoLeakRules) {
    auto s = parsed({"address", "10.8.0.2/32", "route", "10.9.0.0/16", "route", "10.9.0.1/16"});
    auto plan = routingPlan(s, SystemNames{}, true);
    EXPECT_EQ(plan.v4, "link set dev quilvex0 mtu 1420 up\naddress add 10.8.0.2/32 dev quilvex0\n"
                       "route add 10.9.0.0/16 dev quilvex0\n");
    EXPECT_EQ(plan.v6, "");
    EXPECT_EQ(leakRules(s, SystemNames{}), "");
}

TEST(NetworkHelperRouting, LeakRulesLetOnlyTheTunnelAndItsOwnPacketsOut) {
    auto s = parsed({"address", "10.8.0.2/32", "route", "0.0.0.0/0", "exclude", "198.51.100.0/24"});
    auto text = leakRules(s, SystemNames{});
    for (const char* expected : {"table inet quilvex {", "oifname \"lo\" accept", "oifname \"quilvex0\" accept",
                                 "meta mark 29046 accept", "udp dport 53 drop", "tcp dport 53 drop",
                                 "udp sport 68 udp dport 67 accept", "nd-neighbor-solicit",
                                 "elements = { 198.51.100.0/24 }", "ip daddr @direct4 accept", "    drop\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    // DNS is dropped before the direct ranges are let through.
    EXPECT_LT(text.find("udp dport 53 drop"), text.find("@direct4 accept"));
}

TEST(NetworkHelperUnits, ServeTheBundlesProvider) {
    NetworkHelperInstallPaths paths;
    auto service = serviceUnitText(paths, "/opt/Quilvex 1/quilvex.app");
    EXPECT_NE(service.find("ExecStart=\"/usr/local/libexec/quilvex/com.dravenholt.quilvex.network\" --bundle "
                           "\"/opt/Quilvex 1/quilvex.app\""),
              std::string::npos)
        << service;
    EXPECT_NE(socketUnitText(paths).find("ListenStream=/run/quilvex-network.sock"), std::string::npos);
    EXPECT_EQ(providerProgramOf("/b/quilvex.app").string(),
              "/b/quilvex.app/Contents/Library/SystemExtensions/com.dravenholt.quilvex.packetTunnelSE.systemextension/"
              "Contents/MacOS/com.dravenholt.quilvex.packetTunnelSE");
}

}  // namespace
}  // namespace quilvex::nethelper

// The network helper's validation of requests and the texts it builds from them, without root.
#include "HelperServer.h"
#include "HelperSettings.h"
#include "NetworkHelperUnits.h"
#include "RoutingPlan.h"
#include "fakes/TempDir.h"
#include "fakes/UnitExposure.h"
#include "platform/HelperTunnelNetwork.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

namespace quilvex::nethelper {
namespace {

std::vector<std::string> withAddress(std::vector<std::string> extra) {
    std::vector<std::string> f{"address", "10.8.0.2/32"};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// parseSettings returns either a reason string or the settings. A refusal is recorded as a
// non-fatal failure, and default settings are returned so the test's later expectations fail
// instead of throwing on a bad variant access.
HelperSettings parsed(const std::vector<std::string>& fields) {
    auto r = parseSettings(fields);
    if (auto* why = std::get_if<std::string>(&r)) ADD_FAILURE() << *why;
    return std::get_if<HelperSettings>(&r) ? std::get<HelperSettings>(r) : HelperSettings{};
}

// Pins the default request deadline that the namespace tests shorten through the helper's option.
TEST(NetworkHelperServer, ARequestMustArriveWithinFiveSeconds) {
    EXPECT_EQ(ServerOptions{}.requestTimeout, std::chrono::seconds(5));
}

// Each case must be refused, and the reason must contain the expected text. The text is matched as
// a substring, so the wording around it can change freely.
TEST(NetworkHelperSettings, RefusesBadSettingsWithAReason) {
    // There are 100000 route/prefix pairs, far over the entry limit. The third octet wraps after
    // 65536 entries, so the later prefixes repeat earlier ones.
    std::vector<std::string> manyRoutes;
    for (std::size_t i = 0; i < 100000; ++i) {
        manyRoutes.emplace_back("route");
        manyRoutes.push_back("10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32");
    }
    // A single address cut out of a /24 of its own leaves at least 8 routes beside it.
    std::vector<std::string> scatteredExclusions{"route", "10.0.0.0/8"};
    for (std::size_t i = 0; i < 9000; ++i) {
        scatteredExclusions.emplace_back("exclude");
        scatteredExclusions.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1/32");
    }
    // The name identifies the failing case, and the reason is a fragment of the refusal text.
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        const char* reason;
    };
    // Cases without withAddress supply their own (bad) address, since the address itself is what
    // they test.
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
        {"search domain with a space", withAddress({"dnsSearch", "corp example"}), "not a search domain"},
        {"search domain with a newline", withAddress({"dnsSearch", "corp\nnameserver 1.2.3.4"}), "not a search domain"},
        {"search domain empty label", withAddress({"dnsSearch", "corp..example"}), "not a search domain"},
        {"search domain label too long", withAddress({"dnsSearch", std::string(64, 'a') + ".example"}), "not a search domain"},
        {"search domain only a dot", withAddress({"dnsSearch", "."}), "not a search domain"},
        {"default route excluded", withAddress({"exclude", "0.0.0.0/0"}), "cannot bypass"},
        {"odd fields", withAddress({"mtu"}), "do not pair up"},
        {"bad port", withAddress({"listenPort", "70000"}), "not a port"},
        {"DNS's port", withAddress({"listenPort", "53"}), "listen port 53 is below 1024"},
        {"last privileged port", withAddress({"listenPort", "1023"}), "listen port 1023 is below 1024"},
        {"mapped loopback", {"address", "::ffff:127.0.0.1/128"}, "outside any usable range"},
        {"compatible loopback", {"address", "::127.0.0.1/128"}, "outside any usable range"},
        {"mapped unspecified", {"address", "::ffff:0.0.0.0/128"}, "outside any usable range"},
        {"dns mapped loopback", withAddress({"dns", "::ffff:127.0.0.53"}), "not a DNS server"},
        {"dns mapped multicast", withAddress({"dns", "::ffff:224.0.0.251"}), "not a DNS server"},
        // Caller bytes come back escaped: no line of their own in the helper's log.
        {"line break in a value", {"address", "10.8.0.2/32\nrefused: forged"}, "address: 10.8.0.2/32\\x0arefused: forged"},
        {"escape in a key", withAddress({"x\x1b[2Jy", "1"}), "unknown setting: x\\x1b[2Jy"},
        {"exclusions split the routes too far", withAddress(scatteredExclusions), "split the routes into more than 65536"},
    };
    // A missing reason means the fields were accepted. ASSERT stops the test there, because the
    // reason cannot be checked.
    for (const auto& c : cases) {
        auto r = parseSettings(c.fields);
        auto* why = std::get_if<std::string>(&r);
        ASSERT_NE(why, nullptr) << c.name;
        EXPECT_NE(why->find(c.reason), std::string::npos) << c.name << ": " << *why;
    }
}

// Port 0 is accepted even though 53 and 1023 are refused as below 1024. The accepted range is 1024
// to 65535.
TEST(NetworkHelperSettings, ThePortsACallerMayHave) {
    for (const char* port : {"0", "1024", "51820", "65535"})
        EXPECT_EQ(parsed(withAddress({"listenPort", port})).listenPort, std::stoi(port)) << port;
    // An IPv4 address inside IPv6 is judged as that address: a usable one stays usable.
    EXPECT_EQ(parsed({"address", "::ffff:10.8.0.2/128"}).addresses.size(), 1u);
}

TEST(NetworkHelperSettings, AdapterFieldsComeBackCanonical) {
    TunnelNetworkSettings s;
    s.addresses = {*IpPrefix::parse("10.8.0.2/24"), *IpPrefix::parse("FD00:0::2/64")};
    s.routes = {*IpPrefix::parse("0.0.0.0/0"), *IpPrefix::parse("10.9.1.7/16")};
    s.excludedRoutes = {*IpPrefix::parse("192.0.2.0/24")};
    s.dnsServers = {boost::asio::ip::make_address("10.8.0.1")};
    s.dnsSearch = {"Corp.Example.", "lab"};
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
    EXPECT_EQ(h.dnsSearch, (std::vector<std::string>{"corp.example", "lab"}));
    EXPECT_EQ(h.listenPort, 51820);
    EXPECT_TRUE(h.fullTunnelV4());
    EXPECT_FALSE(h.fullTunnelV6());
}

// The full-tunnel plan puts the default route in table 29046, not main. Each exclusion becomes a
// throw in that table, and two rules send unmarked packets there. The IPv6 exclusion still gets
// its throw even though the configuration has no IPv6 address.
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
    // With the third argument false, no IPv6 text is produced at all.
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

// Direct ranges inside the tunnel's own routes go around the tunnel, split or full: the
// device's routes are what is left of the routes once the ranges are cut out.
TEST(NetworkHelperRouting, ExcludedRangesAreCutOutOfTheDevicesRoutes) {
    // These are the first two lines of every plan here. MTU 1420 is what a request without an mtu
    // field gets.
    const std::string head = "link set dev quilvex0 mtu 1420 up\naddress add 10.8.0.2/32 dev quilvex0\n";
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        std::string v4, v6;
    };
    const Case cases[] = {
        {"a range inside a route",
         withAddress({"route", "10.0.0.0/8", "exclude", "10.1.0.0/16"}),
         head + "route add 10.0.0.0/16 dev quilvex0\nroute add 10.2.0.0/15 dev quilvex0\n"
                "route add 10.4.0.0/14 dev quilvex0\nroute add 10.8.0.0/13 dev quilvex0\n"
                "route add 10.16.0.0/12 dev quilvex0\nroute add 10.32.0.0/11 dev quilvex0\n"
                "route add 10.64.0.0/10 dev quilvex0\nroute add 10.128.0.0/9 dev quilvex0\n",
         ""},
        {"two ranges in one route, one route outside",
         withAddress({"route", "10.9.0.0/24", "route", "172.16.0.0/12", "exclude", "10.9.0.0/26", "exclude", "10.9.0.128/25",
                      "exclude", "10.8.255.0/24"}),
         head + "route add 10.9.0.64/26 dev quilvex0\nroute add 172.16.0.0/12 dev quilvex0\n", ""},
        {"a range that covers the whole route",
         withAddress({"route", "10.1.2.0/24", "route", "10.9.0.0/16", "exclude", "10.1.0.0/16"}),
         head + "route add 10.9.0.0/16 dev quilvex0\n", ""},
        {"a range outside every route", withAddress({"route", "10.9.0.0/16", "exclude", "192.168.0.0/16"}),
         head + "route add 10.9.0.0/16 dev quilvex0\n", ""},
        {"IPv6",
         {"address", "10.8.0.2/32", "address", "fd00::2/128", "route", "fd00::/64", "exclude", "fd00::/65"},
         head, "address add fd00::2/128 dev quilvex0\nroute add fd00::8000:0:0:0/65 dev quilvex0\n"},
        {"a full tunnel with a route that covers the range",
         withAddress({"route", "0.0.0.0/0", "route", "10.1.0.0/15", "exclude", "10.1.0.0/16"}),
         head + "route add 10.0.0.0/16 dev quilvex0\nroute add default dev quilvex0 table 29046\n"
                "route add throw 10.1.0.0/16 table 29046\n"
                "rule add table main suppress_prefixlength 0 pref 29040\n"
                "rule add not fwmark 29046 table 29046 pref 29041\n",
         "route add unreachable default table 29046\nrule add table main suppress_prefixlength 0 pref 29040\n"
         "rule add not fwmark 29046 table 29046 pref 29041\n"},
    };
    // The whole plan text is compared, so any order or formatting change in routingPlan shows up
    // here.
    for (const auto& c : cases) {
        auto plan = routingPlan(parsed(c.fields), SystemNames{}, true);
        EXPECT_EQ(plan.v4, c.v4) << c.name;
        EXPECT_EQ(plan.v6, c.v6) << c.name;
    }
}

// Against counting address by address: an address is in the device's routes exactly when a
// route holds it and no excluded range does.
TEST(NetworkHelperRouting, DeviceRoutesHoldExactlyTheRoutesOutsideTheExcludedRanges) {
    // A fixed seed makes every run check the same 30 rounds.
    std::mt19937 random(7);
    using Range = std::pair<std::uint32_t, unsigned>;
    // Turns each prefix's network text into a host-order number paired with its length. inet_addr
    // reads IPv4 text only, which is all these rounds produce.
    auto ranges = [](const std::vector<Prefix>& prefixes) {
        std::vector<Range> out;
        for (const auto& p : prefixes) out.emplace_back(ntohl(::inet_addr(p.network.c_str())), p.length);
        return out;
    };
    auto anyHolds = [](const std::vector<Range>& list, std::uint32_t address) {
        return std::any_of(list.begin(), list.end(), [&](const Range& r) { return (address ^ r.first) >> (32 - r.second) == 0; });
    };
    for (int round = 0; round < 30; ++round) {
        std::vector<std::string> fields{"address", "10.8.0.2/32"};
        auto somePrefix = [&](unsigned shortest, unsigned longest) {
            // The host bits are random. Parsing clears them in routes and exclusions, which is why
            // ranges() reads p.network.
            std::uint32_t address = 0x0A000000u | (random() & 0xFFFFu);  // 10.0.x.y
            unsigned length = shortest + random() % (longest - shortest + 1);
            return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 255) + "." +
                   std::to_string(address >> 8 & 255) + "." + std::to_string(address & 255) + "/" + std::to_string(length);
        };
        for (int i = 0; i < 4; ++i) fields.insert(fields.end(), {"route", somePrefix(16, 22)});
        for (int i = 0; i < 12; ++i) fields.insert(fields.end(), {"exclude", somePrefix(18, 30)});
        auto s = parsed(fields);
        auto routes = ranges(s.routes), cuts = ranges(s.excluded), device = ranges(s.deviceRoutes);
        for (std::uint32_t address = 0x0A000000u; address < 0x0A010000u; address += 3)
            ASSERT_EQ(anyHolds(device, address), anyHolds(routes, address) && !anyHolds(cuts, address))
                << "round " << round << ", address " << std::hex << address;
    }
}

// With a full tunnel, the nftables table passes loopback, the tunnel device, packets carrying the
// tunnel's mark, DHCP, neighbor discovery and the excluded ranges. Everything else falls to the
// final drop.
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

// ExecStart quotes both the program and the bundle path, so a bundle path with a space stays one
// argument.
TEST(NetworkHelperUnits, ServeTheBundlesProvider) {
    NetworkHelperInstallPaths paths;
    // The service text is searched for lines with a newline on both sides, so each expected
    // directive must be a line of its own.
    auto service = serviceUnitText(paths, "/opt/Quilvex 1/quilvex.app");
    EXPECT_NE(service.find("ExecStart=\"/usr/local/libexec/quilvex/com.dravenholt.quilvex.network\" --bundle "
                           "\"/opt/Quilvex 1/quilvex.app\""),
              std::string::npos)
        << service;
    // This is the socket the helper receives as its activated listener.
    EXPECT_NE(socketUnitText(paths).find("ListenStream=/run/quilvex-network.sock"), std::string::npos);
    // Whatever ends the helper, its record's tunnel is undone, and a failed helper comes back.
    for (const char* line : {"\nExecStopPost=\"/usr/local/libexec/quilvex/com.dravenholt.quilvex.network\" --undo\n",
                             "\nRestart=on-failure\n", "\nRuntimeDirectoryPreserve=yes\n", "\nDeviceAllow=/dev/net/tun rw\n",
                             "\nProtectSystem=strict\n", "\nSystemCallFilter=@system-service\n"})
        EXPECT_NE(service.find(line), std::string::npos) << line;
    // The provider's program is derived from the bundle path alone, under its system extension
    // folder.
    EXPECT_EQ(providerProgramOf("/b/quilvex.app").string(),
              "/b/quilvex.app/Contents/Library/SystemExtensions/com.dravenholt.quilvex.packetTunnelSE.systemextension/"
              "Contents/MacOS/com.dravenholt.quilvex.packetTunnelSE");
}

// systemd rates the confined unit 3.0 or lower ("OK"), both as the package and as --register
// install it.
TEST(NetworkHelperUnits, TheServiceIsConfined) {
    // Without systemd-analyze no exposure score can be measured, so the test is skipped instead of
    // failed.
    if (testing::runShell("command -v systemd-analyze >/dev/null").status != 0) GTEST_SKIP() << "needs systemd-analyze";
    // Both layouts are scored, the packaged one under /usr/lib and the default one that --register
    // installs.
    for (const auto& paths : {packagedNetworkHelperPaths("/usr/lib/quilvex/quilvex.app"), NetworkHelperInstallPaths{}}) {
        auto exposure = testing::unitExposure(paths.label + ".service", serviceUnitText(paths, "/opt/quilvex.app"));
        // An empty result means no score could be read. The measurement below needs one.
        ASSERT_TRUE(exposure);
        std::cout << "[ measured ] " << paths.serviceUnit() << ": exposure " << *exposure << "\n";
        EXPECT_LE(*exposure, 3.0);
    }
}

// --register installs only a root-owned copy of the helper, the same way the update helper's does.
TEST(NetworkHelperUnits, RegisterRefusesAProgramRootDoesNotOwnAlone) {
    // The unit and program folders point into a temporary folder, so a refusal that wrongly
    // succeeded would not touch the system.
    testing::TempDir dir;
    NetworkHelperInstallPaths paths;
    paths.unitDir = dir / "units";
    paths.programDir = dir / "libexec";
    std::ofstream(dir / "helper") << "program";
    // The file is owned by the test's user in a folder root does not own, and it is writable by
    // everyone.
    std::filesystem::permissions(dir / "helper", std::filesystem::perms(0777));
    auto refused = installNetworkHelper(paths, "/opt/quilvex.app", dir / "helper");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("not in a root-owned folder"), std::string::npos) << refused.error;
    // A newline in the bundle path would begin a unit line of its own, here an ExecStartPre. The
    // path is refused with this exact message.
    auto odd = installNetworkHelper(paths, "/opt/a\nExecStartPre=/bin/sh/quilvex.app", dir / "helper");
    EXPECT_EQ(odd.error, "the bundle path holds control characters");
    // Neither refused call may leave a program copy behind.
    EXPECT_FALSE(std::filesystem::exists(paths.program()));
}

}  // namespace
}  // namespace quilvex::nethelper

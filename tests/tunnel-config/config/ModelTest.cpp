// The configuration model: text forms of ranges, endpoints and DNS servers; equality and hashing.
#include "tunnel-config/model/TunnelConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace quilvex {
namespace {

// Every byte of the key equals fill, so equal fills give equal keys and different fills give
// different keys; the duplicate-key tests rely on this.
PublicKey publicKey(std::uint8_t fill) {
    PublicKey::Bytes b;
    b.fill(fill);
    return PublicKey(b);
}

// Same scheme as publicKey; the tests tell interfaces apart by fills such as 1, 2 and 9.
PrivateKey privateKey(std::uint8_t fill) {
    PrivateKey::Bytes b;
    b.fill(fill);
    return PrivateKey(b);
}

// For texts the test expects to parse. On failure it records a non-fatal failure naming the text
// and returns a default range, so the test can go on and report later checks too.
IPAddressRange range(const char* text) {
    auto r = IPAddressRange::fromText(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r.value_or(IPAddressRange{});
}

// From the rows: a bare address gets the family's full prefix (/32 or /128). A prefix above the
// family maximum but below 256 is clamped (40 becomes 32, 200 becomes 128), while 256 and above is
// rejected. A leading + and -0 are accepted but -1 is not. IPv6 text comes back lowercased and
// compressed.
TEST(IPAddressRange, FromText) {
    struct Case {
        const char* text;
        const char* expected;  // toText(), or nullptr when invalid
    } cases[] = {
        {"10.0.0.2", "10.0.0.2/32"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"10.0.0.0/40", "10.0.0.0/32"},
        {"10.0.0.0/255", "10.0.0.0/32"},
        {"10.0.0.0/256", nullptr},
        {"10.0.0.0/300", nullptr},
        {"2001:DB8::1", "2001:db8::1/128"},
        {"2001:db8::/200", "2001:db8::/128"},
        {"::/0", "::/0"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4/96"},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0/x", nullptr},
        {"10.0.0.0/ 8", nullptr},
        {"10.0.0.0/+8", "10.0.0.0/8"},
        {"10.0.0.0/-0", "10.0.0.0/0"},
        {"10.0.0.0/-1", nullptr},
        {"a/b/10.0.0.0", nullptr},
        {"10.0.0.0/8/8", nullptr},
        {"", nullptr},
        {"/8", nullptr},
        {"10.0.0", nullptr},
        {"010.0.0.1", nullptr},
        {"fe80::1%eth0/64", nullptr},
        {"example.com/8", nullptr},
        {" 10.0.0.1", nullptr},
    };
    // ASSERT_TRUE in the else branch ends the test on the first valid row that fails to parse,
    // before r is dereferenced.
    for (const auto& c : cases) {
        const auto r = IPAddressRange::fromText(c.text);
        if (!c.expected) {
            EXPECT_FALSE(r.has_value()) << c.text;
        } else {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(r->toText(), c.expected) << c.text;
        }
    }
    EXPECT_FALSE(IPAddressRange::fromText(std::string("10.0.0.1\0/8", 11)).has_value());
}

// Host names keep their case, IPv6 hosts are normalised, and brackets around IPv4 are dropped on
// output. An empty host is accepted. A host with a colon is printed back in brackets, so
// unbracketed IPv6 with a port is rejected as ambiguous.
TEST(Endpoint, FromText) {
    // The order matters: the kind's value minus one is the expected index of the host variant
    // (name 0, v4 1, v6 2), as checked below.
    enum Kind { invalid, name, v4, v6 };
    struct Case {
        const char* text;
        Kind kind;
        const char* host;
        std::uint16_t port;
        const char* back;  // toText()
    } cases[] = {
        {"vpn.example:51820", name, "vpn.example", 51820, "vpn.example:51820"},
        {"VPN.Example:0", name, "VPN.Example", 0, "VPN.Example:0"},
        {"192.0.2.1:51820", v4, "192.0.2.1", 51820, "192.0.2.1:51820"},
        {"[2001:db8::1]:51820", v6, "2001:db8::1", 51820, "[2001:db8::1]:51820"},
        {"[2001:0DB8:0::1]:1", v6, "2001:db8::1", 1, "[2001:db8::1]:1"},
        {"[192.0.2.1]:7", v4, "192.0.2.1", 7, "192.0.2.1:7"},
        {":80", name, "", 80, ":80"},
        {"[]:80", name, "", 80, ":80"},
        {"[a:b]:80", name, "a:b", 80, "[a:b]:80"},
        {"[[x]:80", name, "[x", 80, "[[x]:80"},
        {"h:65535", name, "h", 65535, "h:65535"},
        {"h:+80", name, "h", 80, "h:80"},
        {"h~!$&'()*+,;=_-.x:1", name, "h~!$&'()*+,;=_-.x", 1, "h~!$&'()*+,;=_-.x:1"},
        {"", invalid, nullptr, 0, nullptr},
        {"host", invalid, nullptr, 0, nullptr},
        {"host:", invalid, nullptr, 0, nullptr},
        {"host:65536", invalid, nullptr, 0, nullptr},
        {"host:80:90", invalid, nullptr, 0, nullptr},
        {"host:-1", invalid, nullptr, 0, nullptr},
        {"host: 80", invalid, nullptr, 0, nullptr},
        {"my host:80", invalid, nullptr, 0, nullptr},
        {"h%st:80", invalid, nullptr, 0, nullptr},
        {"h\xc3\xa9:80", invalid, nullptr, 0, nullptr},
        {"2001:db8::1:51820", invalid, nullptr, 0, nullptr},
        {"[2001:db8::1]", invalid, nullptr, 0, nullptr},
        {"[2001:db8::1]51820", invalid, nullptr, 0, nullptr},
        {"[2001:db8::1:51820", invalid, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        const auto e = Endpoint::fromText(c.text);
        if (c.kind == invalid) {
            EXPECT_FALSE(e.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(e.has_value()) << c.text;
        EXPECT_EQ(static_cast<int>(e->host.index()), c.kind - 1) << c.text;
        EXPECT_EQ(e->hostText(), c.host) << c.text;
        EXPECT_EQ(e->port, c.port) << c.text;
        EXPECT_EQ(e->toText(), c.back) << c.text;
        // Round trip: every accepted form must print to text that parses back equal. For example
        // "[]:80" prints ":80", which parses to the same empty name.
        EXPECT_EQ(Endpoint::fromText(e->toText()), e) << c.text;
    }
}

// Only bare IP addresses are accepted, and equality compares the parsed address. So "::1" equals
// "0::1", but an IPv4-mapped IPv6 address never equals the plain IPv4 one.
TEST(DNSServer, FromText) {
    EXPECT_EQ(DNSServer::fromText("1.1.1.1")->toText(), "1.1.1.1");
    EXPECT_EQ(DNSServer::fromText("2606:4700:4700:0:0:0:0:1111")->toText(), "2606:4700:4700::1111");
    EXPECT_FALSE(DNSServer::fromText("one.one.one.one"));
    EXPECT_FALSE(DNSServer::fromText("1.1.1.1/32"));
    EXPECT_FALSE(DNSServer::fromText(""));
    EXPECT_EQ(DNSServer::fromText("::1"), DNSServer::fromText("0::1"));
    EXPECT_NE(DNSServer::fromText("::ffff:1.1.1.1"), DNSServer::fromText("1.1.1.1"));
}

// Equality is on the parsed value. An omitted prefix equals the full prefix, and ranges of
// different families are never equal, even for the all-addresses and mapped forms. Equal ranges
// written differently must hash the same.
TEST(IPAddressRange, EqualityAndHash) {
    EXPECT_EQ(range("10.0.0.1"), range("10.0.0.1/32"));
    EXPECT_NE(range("10.0.0.1/32"), range("10.0.0.1/31"));
    EXPECT_NE(range("0.0.0.0/0"), range("::/0"));
    EXPECT_NE(range("::ffff:10.0.0.1/128"), range("10.0.0.1/32"));
    EXPECT_EQ(range("2001:db8::1").hash(), range("2001:DB8:0::1/128").hash());
}

TEST(InterfaceConfiguration, Equality) {
    InterfaceConfiguration a(privateKey(1)), b(privateKey(1));
    EXPECT_EQ(a, b);

    // IPv4 ranges move before IPv6 ones, keeping their own order.
    a.addresses = {range("fd00::2/64"), range("10.0.0.2/32")};
    b.addresses = {range("10.0.0.2/32"), range("fd00::2/64")};
    EXPECT_EQ(a, b);
    // Interleaved input becomes two IPv4 then two IPv6 ranges, each group in its original order.
    // That is exactly b, so the two compare equal.
    a.addresses = {range("fd00::2/64"), range("10.0.0.2/32"), range("fd00::3/64"), range("10.0.0.3/32")};
    b.addresses = {range("10.0.0.2/32"), range("10.0.0.3/32"), range("fd00::2/64"), range("fd00::3/64")};
    EXPECT_EQ(a, b);
    b.addresses = {range("10.0.0.3/32"), range("10.0.0.2/32"), range("fd00::2/64"), range("fd00::3/64")};
    // Only grouping by family is ignored; order within a family still counts.
    EXPECT_NE(a, b) << "two IPv4 ranges in another order";
    b.addresses = {range("10.0.0.2/32"), range("10.0.0.3/32"), range("fd00::3/64"), range("fd00::2/64")};
    EXPECT_NE(a, b) << "two IPv6 ranges in another order";
    // Restores equality, so each change below is the only difference from a.
    b.addresses = a.addresses;

    // Requires both c == a and a == c to be false, which would catch a comparison that looks at a
    // field from one side only.
    auto differs = [&](auto change) {
        InterfaceConfiguration c = a;
        change(c);
        return !(c == a) && !(a == c);
    };
    EXPECT_TRUE(differs([](auto& c) { c.privateKey = privateKey(2); }));
    // a keeps its default port here, so this also shows the default does not compare equal to 0.
    EXPECT_TRUE(differs([](auto& c) { c.listenPort = 0; }));
    EXPECT_TRUE(differs([](auto& c) { c.mtu = 1420; }));
    EXPECT_TRUE(differs([](auto& c) { c.dns = {*DNSServer::fromText("1.1.1.1")}; }));
    EXPECT_TRUE(differs([](auto& c) { c.dnsSearch = {"example"}; }));
    // Drops fd00::3/64, the last of a's addresses.
    EXPECT_TRUE(differs([](auto& c) { c.addresses.pop_back(); }));

    // d and e start as copies of a, so the list order is their only difference.
    InterfaceConfiguration d = a, e = a;
    d.dns = {*DNSServer::fromText("1.1.1.1"), *DNSServer::fromText("8.8.8.8")};
    e.dns = {*DNSServer::fromText("8.8.8.8"), *DNSServer::fromText("1.1.1.1")};
    EXPECT_NE(d, e) << "DNS servers compare in order";
    d.dns = e.dns;
    d.dnsSearch = {"a", "b"};
    e.dnsSearch = {"b", "a"};
    EXPECT_NE(d, e) << "search domains compare in order";
}

TEST(PeerConfiguration, EqualityAndHash) {
    PeerConfiguration a(publicKey(1));
    a.allowedIPs = {range("0.0.0.0/0"), range("::/0")};
    a.endpoint = Endpoint::fromText("vpn.example:51820");
    a.persistentKeepAlive = 25;
    PeerConfiguration b = a;

    // Statistics play no part.
    b.rxBytes = 100;
    b.txBytes = 200;
    b.lastHandshakeTime = std::chrono::system_clock::now();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());

    // Allowed IPs are a set.
    b.allowedIPs = {range("::/0"), range("0.0.0.0/0"), range("::/0")};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());

    auto differs = [&](auto change) {
        PeerConfiguration c = a;
        change(c);
        return !(c == a) && !(a == c);
    };
    EXPECT_TRUE(differs([](auto& c) { c.publicKey = publicKey(2); }));
    // The preshared key reuses the raw bytes of publicKey(3), a value a was not given.
    EXPECT_TRUE(differs([](auto& c) { c.preSharedKey = PreSharedKey(publicKey(3).rawValue()); }));
    EXPECT_TRUE(differs([](auto& c) { c.allowedIPs.pop_back(); }));
    EXPECT_TRUE(differs([](auto& c) { c.endpoint.reset(); }));
    EXPECT_TRUE(differs([](auto& c) { c.endpoint = Endpoint::fromText("vpn.example:51821"); }));
    // Unlike the range and DNS texts, host-name case is significant, as in the endpoint table.
    EXPECT_TRUE(differs([](auto& c) { c.endpoint = Endpoint::fromText("VPN.example:51820"); }));
    EXPECT_TRUE(differs([](auto& c) { c.persistentKeepAlive.reset(); }));

    // a and b are equal with equal hashes, so the set keeps a single element.
    std::unordered_set<PeerConfiguration> set{a, b};
    EXPECT_EQ(set.size(), 1u);
}

// A present name differs from no name, and a subset of peers differs.
TEST(TunnelConfiguration, EqualityTreatsPeersAsASet) {
    PeerConfiguration p1(publicKey(1)), p2(publicKey(2));
    InterfaceConfiguration iface(privateKey(9));
    const TunnelConfiguration a("t", iface, {p1, p2});
    const TunnelConfiguration b("t", iface, {p2, p1});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, TunnelConfiguration("t", iface, {p1}));
    EXPECT_NE(a, TunnelConfiguration(std::nullopt, iface, {p1, p2}));
    EXPECT_NE(a, TunnelConfiguration("u", iface, {p1, p2}));
    // Two nameless tunnels with no peers compare equal.
    EXPECT_EQ(TunnelConfiguration(std::nullopt, iface, {}), TunnelConfiguration(std::nullopt, iface, {}));
    TunnelConfiguration c = a;
    // A name set after construction takes part in equality just like one given to the constructor.
    c.setName("renamed");
    EXPECT_NE(a, c);
}

// Duplicates are found whether adjacent, at both ends or in the middle and at the end; empty and
// one-peer lists have none.
TEST(TunnelConfiguration, DuplicatePublicKeysAreFoundWherever) {
    struct Case {
        std::vector<std::uint8_t> fills;
        bool duplicate;
    } cases[] = {
        {{}, false},         {{1}, false},          {{1, 2, 3}, false},       {{1, 1}, true},
        {{3, 2, 1, 3}, true}, {{1, 2, 3, 4, 2}, true}, {{9, 8, 7, 6, 5}, false},
    };
    for (const auto& c : cases) {
        std::vector<PeerConfiguration> peers;
        for (auto f : c.fills) peers.emplace_back(publicKey(f));
        EXPECT_EQ(TunnelConfiguration::hasDuplicatePublicKeys(peers), c.duplicate) << ::testing::PrintToString(c.fills);
    }
}

// p2 differs from p1 in keepalive, so the constructor checks public keys alone, not whole-peer
// equality. The process must end with a message matching the given text.
TEST(TunnelConfigurationDeathTest, DuplicatePublicKeysStopTheProcess) {
    PeerConfiguration p1(publicKey(1)), p2(publicKey(1));
    p2.persistentKeepAlive = 5;
    EXPECT_DEATH(TunnelConfiguration(std::nullopt, InterfaceConfiguration(privateKey(9)), {p1, p2}),
                 "Two or more peers cannot have the same public key");
}

}  // namespace
}  // namespace quilvex

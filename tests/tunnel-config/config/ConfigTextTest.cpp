// The configuration text of the Quilvex tunnel: parsing rules, every error with its payload, the
// serializer's fixed form and the round trip.
#include "tunnel-config/text/ConfigText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilvex {
namespace {

using ParseError = TunnelConfiguration::ParseError;
using Kind = ParseError::Kind;

// Four fixed base64 keys of 44 characters each; the tests need only distinct valid keys, not any
// particular value.
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub1 = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPub2 = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
const std::string kPsk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

// Runs the parser and returns the error it throws, or nothing.
std::optional<ParseError> errorOf(const std::string& text) {
    // Only ParseError is caught, so any other exception escapes and fails the calling test.
    try {
        parseConfigText(text);
    } catch (const ParseError& e) {
        return e;
    }
    return std::nullopt;
}

// Extra lines come after the private key, so an extra PrivateKey line in any capitalization
// becomes a second entry for that key.
std::string iface(const std::string& extra = "") { return "[Interface]\nPrivateKey = " + kPriv + "\n" + extra; }
// No blank line is put before the header, so several sections can be joined directly.
std::string peer(const std::string& key, const std::string& extra = "") {
    return "[Peer]\nPublicKey = " + key + "\n" + extra;
}

// Serializes, parses back under the same name, then requires both an equal configuration and the
// same text again, so the serializer's output is a fixed point. A parse failure is recorded and
// then rethrown, which ends the test instead of comparing a configuration that was never set.
void expectRoundTrip(const TunnelConfiguration& c) {
    const std::string text = configText(c);
    TunnelConfiguration again = [&] {
        try {
            return parseConfigText(text, c.name());
        } catch (const ParseError& e) {
            ADD_FAILURE() << "serialized text does not parse: " << e.description() << "\n" << text;
            throw;
        }
    }();
    EXPECT_EQ(again, c) << text;
    EXPECT_EQ(configText(again), text);
}

TEST(ConfigText, ParsesATypicalConfiguration) {
    const std::string text =
        "[Interface]\n"
        "PrivateKey = " + kPriv + "\n"
        "Address = 10.2.0.2/32, fd00::2/128\n"
        "DNS = 10.2.0.1, vpn.example\n"
        "ListenPort = 51820\n"
        "MTU = 1420\n"
        "\n"
        "[Peer]\n"
        "PublicKey = " + kPub1 + "\n"
        "PresharedKey = " + kPsk + "\n"
        "AllowedIPs = 0.0.0.0/0, ::/0\n"
        "Endpoint = vpn.example:51820\n"
        "PersistentKeepalive = 25\n";
    // The name comes only from the second argument and never from the text.
    const TunnelConfiguration c = parseConfigText(text, "quilvex");
    EXPECT_EQ(c.name(), "quilvex");
    const auto& i = c.interface();
    EXPECT_EQ(i.privateKey.base64Text(), kPriv);
    ASSERT_EQ(i.addresses.size(), 2u);
    EXPECT_EQ(i.addresses[0].toText(), "10.2.0.2/32");
    EXPECT_EQ(i.addresses[1].toText(), "fd00::2/128");
    ASSERT_EQ(i.dns.size(), 1u);
    EXPECT_EQ(i.dns[0].toText(), "10.2.0.1");
    // A DNS entry that is not an address, here vpn.example, goes into dnsSearch instead of dns, so
    // one DNS line fills both lists.
    EXPECT_EQ(i.dnsSearch, std::vector<std::string>{"vpn.example"});
    EXPECT_EQ(i.listenPort, 51820);
    EXPECT_EQ(i.mtu, 1420);
    ASSERT_EQ(c.peers().size(), 1u);
    const auto& p = c.peers()[0];
    EXPECT_EQ(p.publicKey.base64Text(), kPub1);
    EXPECT_EQ(p.preSharedKey->base64Text(), kPsk);
    EXPECT_EQ(p.allowedIPs.size(), 2u);
    EXPECT_EQ(p.endpoint->toText(), "vpn.example:51820");
    EXPECT_EQ(p.persistentKeepAlive, 25);
    // Runtime counters and the handshake time stay unset, because the text has no keys for them.
    EXPECT_FALSE(p.rxBytes || p.txBytes || p.lastHandshakeTime);

    // The serializer's fixed order, one line feed per line, a blank line before each peer.
    EXPECT_EQ(configText(c),
              "[Interface]\n"
              "PrivateKey = " + kPriv + "\n"
              "ListenPort = 51820\n"
              "Address = 10.2.0.2/32, fd00::2/128\n"
              "DNS = 10.2.0.1, vpn.example\n"
              "MTU = 1420\n"
              "\n"
              "[Peer]\n"
              "PublicKey = " + kPub1 + "\n"
              "PresharedKey = " + kPsk + "\n"
              "AllowedIPs = 0.0.0.0/0, ::/0\n"
              "Endpoint = vpn.example:51820\n"
              "PersistentKeepalive = 25\n");
    expectRoundTrip(c);
}

TEST(ConfigText, SerializesMinimalConfigurationsAndPeersInOrder) {
    // The peers keep their text order in the output (kPub2 before kPub1), and the IPv6 endpoint
    // host is written back in brackets.
    const auto c = parseConfigText(iface() + peer(kPub2) + peer(kPub1, "Endpoint=[2001:db8::1]:1\n"));
    EXPECT_EQ(c.name(), std::nullopt);
    EXPECT_EQ(configText(c), "[Interface]\nPrivateKey = " + kPriv + "\n\n[Peer]\nPublicKey = " + kPub2 +
                                 "\n\n[Peer]\nPublicKey = " + kPub1 + "\nEndpoint = [2001:db8::1]:1\n");
    // An interface with no peers ends after its last key line, with no trailing blank line.
    EXPECT_EQ(configText(parseConfigText(iface())), "[Interface]\nPrivateKey = " + kPriv + "\n");
}

TEST(ConfigText, CaseCommentsWhitespaceAndLineBreaks) {
    // Each separator builds the same text. The multibyte entries are UTF-8 sequences, so the
    // parser must split lines on more than single bytes.
    const std::string breaks[] = {"\n", "\r\n", "\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    for (const std::string& br : breaks) {
        const std::string text = "# leading comment" + br + br + "  [iNTERFACE]  " + br +
                                 "\tpRIVATEkEY\t=\t" + kPriv + "   # the key" + br + "   " + br +
                                 "aDdReSs = 10.0.0.1/24#x" + br + "[PEER]" + br + "publickey=" + kPub1 + br;
        // Prints the separator in escaped form, so a failing pass of the loop can be told apart
        // from the others.
        SCOPED_TRACE(testing::PrintToString(br));
        const auto c = parseConfigText(text);
        EXPECT_EQ(c.interface().privateKey.base64Text(), kPriv);
        ASSERT_EQ(c.interface().addresses.size(), 1u);
        EXPECT_EQ(c.interface().addresses[0].toText(), "10.0.0.1/24");
        EXPECT_EQ(c.peers().size(), 1u);
    }
    // Unicode blanks around keys and values are trimmed (no-break space, ideographic space).
    const auto c = parseConfigText("[Interface]\n\xc2\xa0PrivateKey\xe3\x80\x80=\xe2\x80\x83" + kPriv + "\xc2\xa0\n");
    EXPECT_EQ(c.interface().privateKey.base64Text(), kPriv);
}

// Address, DNS and AllowedIPs may repeat under any capitalization, and their lists are appended in
// order. This gives three addresses, and the bare fd00::1 gets /128.
TEST(ConfigText, MultiEntryKeysMerge) {
    const auto c = parseConfigText(iface("Address = 10.0.0.1/32\nADDRESS = 10.0.0.2/32, fd00::1\n"
                                         "DNS = 1.1.1.1\nDns = example.org\n") +
                                   peer(kPub1, "AllowedIPs = 10.0.0.0/8\nallowedips = ::/0\n"));
    const auto& i = c.interface();
    ASSERT_EQ(i.addresses.size(), 3u);
    EXPECT_EQ(i.addresses[0].toText(), "10.0.0.1/32");
    EXPECT_EQ(i.addresses[2].toText(), "fd00::1/128");
    EXPECT_EQ(i.dns.size(), 1u);
    EXPECT_EQ(i.dnsSearch, std::vector<std::string>{"example.org"});
    EXPECT_EQ(c.peers()[0].allowedIPs.size(), 2u);
}

// The cases show the splitting rule: the value is split on commas, parts that are empty before
// trimming are dropped, and a part made only of blanks survives as an empty search domain. For
// example, "a, ,b" gives three domains with an empty middle one, and ",  ," gives one empty
// domain.
TEST(ConfigText, DnsValues) {
    struct Case {
        const char* value;
        std::vector<std::string> servers;
        std::vector<std::string> search;
    } cases[] = {
        {"1.1.1.1, example.com", {"1.1.1.1"}, {"example.com"}},
        {"", {}, {}},
        {",,", {}, {}},
        {"a, ,b", {}, {"a", "", "b"}},
        {"2606:4700::1111,1.1.1.1 , corp.example , x y", {"2606:4700::1111", "1.1.1.1"}, {"corp.example", "x y"}},
        {"a, , ", {}, {"a", ""}},
        {",  ,", {}, {""}},
    };
    for (const auto& c : cases) {
        const auto config = parseConfigText(iface(std::string("DNS = ") + c.value + "\n"));
        std::vector<std::string> servers;
        for (const auto& s : config.interface().dns) servers.push_back(s.toText());
        EXPECT_EQ(servers, c.servers) << c.value;
        EXPECT_EQ(config.interface().dnsSearch, c.search) << c.value;
        // Even empty search domains must survive serializing and parsing back unchanged.
        expectRoundTrip(config);
    }
}

// A sign and leading zeros are accepted, so +00080 is 80 and -0 is 0. 65535 is accepted as a
// keepalive, and 0 is a valid listen port.
TEST(ConfigText, NumbersAcceptSignsAndLeadingZeros) {
    const auto c = parseConfigText(iface("ListenPort = +00080\nMTU = -0\n") +
                                   peer(kPub1, "PersistentKeepalive = 65535\n"));
    EXPECT_EQ(c.interface().listenPort, 80);
    EXPECT_EQ(c.interface().mtu, 0);
    EXPECT_EQ(c.peers()[0].persistentKeepAlive, 65535);
    EXPECT_EQ(parseConfigText(iface("ListenPort = 0\n")).interface().listenPort, 0);
}

// A header with nothing after it adds no section, while a header that is followed by other lines
// does, even if those lines are only a comment.
TEST(ConfigText, SectionCompletion) {
    // A trailing header opens a section that is never completed.
    EXPECT_EQ(parseConfigText(iface() + peer(kPub1) + "[Peer]\n").peers().size(), 1u);
    EXPECT_EQ(parseConfigText(iface() + "[Peer]").peers().size(), 0u);
    // A trailing comment line still completes the section before it.
    EXPECT_EQ(parseConfigText(iface() + peer(kPub1) + "# end\n").peers().size(), 1u);
    // Keys before the first header are discarded.
    const auto c = parseConfigText("MTU = abc\nWhatever = 1\n" + iface());
    // Keys before the first header are not validated, so the invalid MTU raises no error.
    // Duplicate keys there are still reported, as EveryErrorWithItsPayload shows.
    EXPECT_FALSE(c.interface().mtu.has_value());
    // Peers may come before the interface.
    EXPECT_EQ(parseConfigText(peer(kPub1) + iface()).peers().size(), 1u);
}

// A payload is the offending value, a key name, or nothing for structural errors. For private and
// preshared keys, the payload is the key's canonical name and never the text that was given. For
// multipleEntriesForKey, it is the second spelling as written, for example "mtu" or "FOO".
TEST(ConfigText, EveryErrorWithItsPayload) {
    struct Case {
        std::string text;
        Kind kind;
        std::optional<std::string> payload;
    } cases[] = {
        {iface("ListenPort 51820 # no equals\n"), Kind::invalidLine, "ListenPort 51820 # no equals"},
        {iface("[ Peer ]\n"), Kind::invalidLine, "[ Peer ]"},
        {"stray line\n" + iface(), Kind::invalidLine, "stray line"},
        // Secret keys: which key, never its text.
        {"[Interface]\nPrivateKey = abc\n", Kind::interfaceHasInvalidPrivateKey, "PrivateKey"},
        {"[Interface]\nPrivateKey =\n", Kind::interfaceHasInvalidPrivateKey, "PrivateKey"},
        {"[Interface]\nprivatekey = " + kPriv.substr(0, 42) + "B=\n", Kind::interfaceHasInvalidPrivateKey,
         "PrivateKey"},
        {"[Interface]\nPrivateKey " + kPriv.substr(0, 43) + "\n", Kind::invalidLine, "PrivateKey"},
        {"[Interface]\nPrivateKey " + kPriv + "\n", Kind::interfaceHasUnrecognizedKey, "PrivateKey"},
        {iface() + peer(kPub1, "presharedkey: " + kPsk + "\n"), Kind::peerHasUnrecognizedKey, "PresharedKey"},
        {"PrivateKey" + kPriv + "\nPrivateKey" + kPriv + "\n" + iface(), Kind::multipleEntriesForKey, "PrivateKey"},
        {iface("ListenPort =\n"), Kind::interfaceHasInvalidListenPort, ""},
        {iface("ListenPort = 65536\n"), Kind::interfaceHasInvalidListenPort, "65536"},
        {iface("ListenPort = -1\n"), Kind::interfaceHasInvalidListenPort, "-1"},
        {iface("ListenPort = 1 2\n"), Kind::interfaceHasInvalidListenPort, "1 2"},
        {iface("Address = 10.0.0.1/32, 10.0.0.300/32\n"), Kind::interfaceHasInvalidAddress, "10.0.0.300/32"},
        {iface("Address = 10.0.0.1/32, , 10.0.0.2\n"), Kind::interfaceHasInvalidAddress, ""},
        {iface("Address = 10.0.0.1/\n"), Kind::interfaceHasInvalidAddress, "10.0.0.1/"},
        {iface("MTU = x\n"), Kind::interfaceHasInvalidMTU, "x"},
        {iface("MTU =\n"), Kind::interfaceHasInvalidMTU, ""},
        {iface(" Table = off\n"), Kind::interfaceHasUnrecognizedKey, "Table"},
        {iface("PublicKey = " + kPub1 + "\n"), Kind::interfaceHasUnrecognizedKey, "PublicKey"},
        {iface() + "[Peer]\nPublicKey = nope\n", Kind::peerHasInvalidPublicKey, "nope"},
        {iface() + peer(kPub1, "PresharedKey = " + kPsk.substr(1) + "\n"), Kind::peerHasInvalidPreSharedKey,
         "PresharedKey"},
        {iface() + peer(kPub1, "AllowedIPs = 0.0.0.0/0, nothing\n"), Kind::peerHasInvalidAllowedIP, "nothing"},
        {iface() + peer(kPub1, "Endpoint = 2001:db8::1:51820\n"), Kind::peerHasInvalidEndpoint,
         "2001:db8::1:51820"},
        {iface() + peer(kPub1, "Endpoint =\n"), Kind::peerHasInvalidEndpoint, ""},
        {iface() + peer(kPub1, "PersistentKeepalive = 1e3\n"), Kind::peerHasInvalidPersistentKeepAlive, "1e3"},
        {iface() + peer(kPub1, "PrivateKey = " + kPriv + "\n"), Kind::peerHasUnrecognizedKey, "PrivateKey"},
        {iface("MTU = 1\nmtu = 2\n"), Kind::multipleEntriesForKey, "mtu"},
        {iface("PRIVATEKEY = " + kPriv + "\n"), Kind::multipleEntriesForKey, "PRIVATEKEY"},
        {"Foo = 1\nFOO = 2\n" + iface(), Kind::multipleEntriesForKey, "FOO"},
        {"", Kind::noInterface, std::nullopt},
        {"# only a comment\n\n", Kind::noInterface, std::nullopt},
        {peer(kPub1), Kind::noInterface, std::nullopt},
        {iface() + "[Interface]", Kind::noInterface, std::nullopt},  // never completed: see below
        {iface() + iface(), Kind::multipleInterfaces, std::nullopt},
        {"[Interface]\nListenPort = 1\n", Kind::interfaceHasNoPrivateKey, std::nullopt},
        {iface() + "[Peer]\nEndpoint = a:1\n", Kind::peerHasNoPublicKey, std::nullopt},
        {iface() + peer(kPub1) + peer(kPub1, "PersistentKeepalive = 5\n"), Kind::multiplePeersWithSamePublicKey,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto e = errorOf(c.text);
        // The second "[Interface]" header has nothing after it, so it is never completed and the
        // text parses; this case is listed under noInterface but checked for the absence of an
        // error.
        if (c.kind == Kind::noInterface && c.text == iface() + "[Interface]") {
            // The first interface completes at the second header; the second is never completed.
            EXPECT_FALSE(e.has_value());
            continue;
        }
        ASSERT_TRUE(e.has_value()) << c.text;
        // Case names are compared instead of kinds, so a failure prints readable names together
        // with the full description.
        EXPECT_EQ(e->caseName(), ParseError::caseName(c.kind)) << c.text << "\n" << e->description();
        // std::nullopt and the empty string are different payloads: an empty value such as
        // "ListenPort =" gives "", while a structural error gives no payload at all.
        EXPECT_EQ(e->payload, c.payload) << c.text;
    }
}

// Each section is validated as it completes, before the counts of interfaces and the uniqueness of
// peers are checked. Duplicate peers are checked before the missing interface.
TEST(ConfigText, ErrorOrder) {
    // A second interface reports its own bad key before it is found to be a second interface.
    EXPECT_EQ(errorOf(iface() + iface("MTU = x\n"))->kind, Kind::interfaceHasInvalidMTU);
    EXPECT_EQ(errorOf(iface() + iface("Bad = x\n"))->kind, Kind::interfaceHasUnrecognizedKey);
    // Duplicate peers are reported even when the interface is missing.
    EXPECT_EQ(errorOf(peer(kPub1) + peer(kPub1))->kind, Kind::multiplePeersWithSamePublicKey);
    // Within a section: the private key first, then the listen port, addresses, MTU.
    EXPECT_EQ(errorOf("[Interface]\nMTU = x\nListenPort = y\n")->kind, Kind::interfaceHasNoPrivateKey);
    // Inside an interface, checks run in a fixed order whatever the line order: private key, then
    // listen port, then addresses, then MTU.
    EXPECT_EQ(errorOf(iface("MTU = x\nListenPort = y\nAddress = z\n"))->kind, Kind::interfaceHasInvalidListenPort);
    EXPECT_EQ(errorOf(iface("MTU = x\nAddress = z\n"))->kind, Kind::interfaceHasInvalidAddress);
    // Peers follow a fixed order too: public key, then allowed IPs, then endpoint, then keepalive.
    EXPECT_EQ(errorOf(iface() + "[Peer]\nPersistentKeepalive = x\nEndpoint = y\nAllowedIPs = z\n")->kind,
              Kind::peerHasNoPublicKey);
    EXPECT_EQ(errorOf(iface() + peer(kPub1, "PersistentKeepalive = x\nEndpoint = y\nAllowedIPs = z\n"))->kind,
              Kind::peerHasInvalidAllowedIP);
    EXPECT_EQ(errorOf(iface() + peer(kPub1, "PersistentKeepalive = x\nEndpoint = y\n"))->kind,
              Kind::peerHasInvalidEndpoint);
    // An invalid line stops parsing before a later error.
    EXPECT_EQ(errorOf("[Interface]\noops\nPrivateKey = x\n")->kind, Kind::invalidLine);
    // A comment makes a value impossible to contain "#".
    EXPECT_EQ(errorOf(iface() + peer(kPub1, "Endpoint = host#1:80\n"))->payload, "host");
}

// what() gives only the case name, while description() adds ": payload" when there is a payload.
TEST(ConfigText, ErrorTexts) {
    ParseError withPayload(Kind::interfaceHasInvalidMTU, "x");
    EXPECT_EQ(withPayload.description(), "interfaceHasInvalidMTU: x");
    EXPECT_STREQ(withPayload.what(), "interfaceHasInvalidMTU");
    EXPECT_EQ(ParseError(Kind::noInterface).description(), "noInterface");
}

// Values that are odd but still accepted must round-trip: prefixes longer than the address,
// uppercase IPv6, DNS entries with '=' or non-ASCII characters, bracketed or empty endpoint hosts,
// a port with '+', and empty search domains.
TEST(ConfigText, RoundTripOfUnusualButValidTexts) {
    const std::string texts[] = {
        iface("Address = 10.0.0.1/40, 2001:DB8::0:1/200, ::/0\nDNS = ::1, 1.1.1.1, search.example, a=b\n"
              "ListenPort = 0\nMTU = 65535\n"),
        iface() + peer(kPub1, "Endpoint = [a:b]:80\n") + peer(kPub2, "Endpoint = [[x]:1\n"),
        iface() + peer(kPub1, "Endpoint = :0\n") + peer(kPub2, "Endpoint = [192.0.2.1]:+7\n"),
        iface() + peer(kPub1, "Endpoint = [::ffff:1.2.3.4]:80\nAllowedIPs = 1.2.3.4, 1.2.3.4/32, ::ffff:0:0/96\n"),
        iface("DNS = \xc2\xa0, x\xe2\x80\x83y, \xc3\xa9t\xc3\xa9\n"),
        iface("DNS = a, , \n"),
        iface("DNS = 9.9.9.9, , \n"),
        iface("DNS = , ,, ,\n"),
    };
    for (const auto& text : texts) {
        // Each text is tried both without a name and with one, because the name is kept apart from
        // the text.
        for (const std::optional<std::string>& name : {std::optional<std::string>{}, std::optional<std::string>{"n"}}) {
            SCOPED_TRACE(text);
            expectRoundTrip(parseConfigText(text, name));
        }
    }
}

}  // namespace
}  // namespace quilvex

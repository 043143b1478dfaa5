/*
 * Checks the helpers the web bridge builds on: the tunnel configuration template, the endpoint
 * splitter, the readers for script message bodies, JavaScript string quoting and the signed device
 * report. Each test calls a free function or DeviceReport::make directly with fixed inputs and
 * compares exact output. No page, view or tunnel manager is involved.
 */
#include "web/bridge/DeviceReport.h"
#include "web/bridge/ScriptMessageBody.h"
#include "web/bridge/TunnelConfigText.h"

#include <gtest/gtest.h>

namespace quilvex {
namespace {

TEST(TunnelConfigTextTest, FillsTheTemplateAndStripsEveryLine) {
    // The tab after the key and the blank after the address are trimmed. The DNS, MTU, AllowedIPs
    // and keepalive lines are fixed by the template and do not come from the arguments.
    EXPECT_EQ(buildTunnelConfigText("KEY\t", "10.0.0.2/32 ", "PUB", "198.51.100.7:51820"),
              "[Interface]\nPrivateKey = KEY\nAddress = 10.0.0.2/32\nDNS = 8.8.8.8, 8.8.4.4\nMTU = 1280\n[Peer]\n"
              "PublicKey = PUB\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 198.51.100.7:51820\nPersistentKeepalive = 21");
    // A value with a line break becomes two lines; the empty line it leaves is dropped.
    auto text = buildTunnelConfigText("KEY", "10.0.0.2/32\n\n  MTU = 1400", "PUB", "h:1");
    // The text after a line break in the address lands between Address and DNS, so a value can add
    // a line of its own. The bridge tests check that the bridge refuses such values before this
    // function is reached.
    EXPECT_NE(text.find("Address = 10.0.0.2/32\nMTU = 1400\nDNS"), std::string::npos) << text;
}

TEST(TunnelConfigTextTest, EndpointSplitsAtTheFirstColon) {
    // Each case pairs an input with the host and port expected after splitting at the first colon,
    // or with nullopt when there is no colon. An empty host or an empty port still splits.
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> parts;
    } cases[] = {
        {"node7:51820", std::pair{"node7", "51820"}},
        {"a:b:c", std::pair{"a", "b:c"}},
        {":51820", std::pair{"", "51820"}},
        {"node7:", std::pair{"node7", ""}},
        {"node7", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parts = splitPageEndpoint(c.text);
        ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.text;
        if (parts) {
            EXPECT_EQ(std::pair(parts->host, parts->port), *c.parts) << c.text;
        }
    }
}

TEST(ScriptMessageBodyTest, OnlyTheExpectedShapeIsRead) {
    EXPECT_EQ(scriptBodyString("\"https://a.example/\""), "https://a.example/");
    for (const char* bad : {"", "null", "42", "{\"a\":1}", "[\"x\"]", "\"unterminated", "not json"})
        EXPECT_FALSE(scriptBodyString(bad)) << bad;
    // kMaxScriptMessageBody letters plus their two quotes is refused, even though the JSON is well
    // formed.
    EXPECT_FALSE(scriptBodyString("\"" + std::string(kMaxScriptMessageBody, 'a') + "\"")) << "oversized";

    std::vector<std::string_view> keys = {"a", "b"};
    // Keys that were not asked for, such as "extra" holding a number, are ignored. Only the listed
    // keys must be present, and each must hold a string.
    auto ok = scriptBodyStrings(R"({"a":"1","b":"2","extra":3})", keys);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("b"), "2");
    // Refused bodies: a missing key, a listed key holding a number or null, and bodies that are
    // not an object.
    for (const char* bad : {R"({"a":"1"})", R"({"a":"1","b":2})", R"({"a":"1","b":null})", R"(["a","b"])", "\"a\""})
        EXPECT_FALSE(scriptBodyStrings(bad, keys)) << bad;
}

TEST(ScriptMessageBodyTest, StringLiteralsCannotLeaveTheirQuotes) {
    EXPECT_EQ(javaScriptStringLiteral("1.2.3"), "'1.2.3'");
    // The quote and the backslash are escaped and the newline becomes \n. The less-than sign
    // becomes \x3c, so a closing script tag inside the value cannot end an enclosing script
    // element.
    EXPECT_EQ(javaScriptStringLiteral("a'b\\c\n</script>"), "'a\\'b\\\\c\\n\\x3c/script>'");
}

TEST(DeviceReportTest, SignatureCoversEveryFieldAndTheSecret) {
    auto r = DeviceReport::make("DEV-MAC", 1700000000, "1.2.3", "Model: X; macOS version: 6.1.0", "s3cret");
    // sha256("DEV-MAC:1700000000:1.2.3:Model: X; macOS version: 6.1.0s3cret")
    EXPECT_EQ(r.sig, "6d6f53e29e6d4309f703d31291112d6a97e1226097b3ab3bc05234cf8405daa4");
    // The same inputs give the same signature, so make mixes in nothing random. Changing only the
    // timestamp, or only the secret, changes the signature.
    EXPECT_EQ(r.sig, DeviceReport::make("DEV-MAC", 1700000000, "1.2.3", "Model: X; macOS version: 6.1.0", "s3cret").sig);
    EXPECT_NE(r.sig, DeviceReport::make("DEV-MAC", 1700000001, "1.2.3", "Model: X; macOS version: 6.1.0", "s3cret").sig);
    EXPECT_NE(r.sig, DeviceReport::make("DEV-MAC", 1700000000, "1.2.3", "Model: X; macOS version: 6.1.0", "other").sig);
    // json writes the fields in a fixed order, with ts as a bare number and sig as the hex text.
    EXPECT_EQ(r.json(), R"({"devUUID":"DEV-MAC","ts":1700000000,"appVersion":"1.2.3","details":"Model: X; macOS version: 6.1.0","sig":")" +
                            r.sig + "\"}");
    // deviceReportDetails reads the running machine, so only its prefix and separator are checked,
    // not the values.
    EXPECT_EQ(deviceReportDetails().rfind("Model: ", 0), 0u);
    EXPECT_NE(deviceReportDetails().find("; macOS version: "), std::string::npos);
}

}  // namespace
}  // namespace quilvex

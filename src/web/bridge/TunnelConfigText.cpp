/*
 * Checks the four values a page supplies for a tunnel and turns them into configuration text.
 * checkPageTunnelValues strips blanks and tests each value by its kind. buildTunnelConfigText
 * fills a fixed two-section template with the values exactly as given and tidies its lines.
 */
#include "web/bridge/TunnelConfigText.h"

#include "network/http/HttpText.h"
#include "tunnel-config/keys/Keys.h"
#include "tunnel-config/model/Decimal.h"
#include "tunnel-config/model/IPAddressRange.h"

#include <vector>

namespace quilvex {

// Splits at the first colon only, so "vpn.host:51820" gives host "vpn.host" and port "51820".
// Everything after that colon, any further colons included, becomes the port.
std::optional<EndpointParts> splitPageEndpoint(std::string_view endpoint) {
    auto colon = endpoint.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return EndpointParts{std::string(endpoint.substr(0, colon)), std::string(endpoint.substr(colon + 1))};
}

namespace {

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Only spaces, tabs, vertical tabs and form feeds are stripped; carriage returns and line feeds
// stay, so a value carrying a line break still reaches its kind check unchanged.
std::string_view stripBlanks(std::string_view line) {
    while (!line.empty() && isHorizontalSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isHorizontalSpace(line.back())) line.remove_suffix(1);
    return line;
}

bool isAddressList(std::string_view text) {
    if (text.empty()) return false;
    for (;;) {
        auto comma = text.find(',');
        auto item = stripBlanks(text.substr(0, comma));
        if (!IPAddressRange::fromText(item)) return false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

bool isPageEndpoint(std::string_view text) {
    auto parts = splitPageEndpoint(text);
    if (!parts || !httptext::isValidHostName(parts->host)) return false;
    auto port = parseUInt16(parts->port);
    // Port 0 is refused even though it fits in 16 bits.
    return port && *port != 0;
}

}  // namespace

PageTunnelCheck checkPageTunnelValues(std::string_view privateKey, std::string_view address,
                                      std::string_view publicKey, std::string_view endpoint) {
    PageTunnelValues v{std::string(stripBlanks(privateKey)), std::string(stripBlanks(address)),
                       std::string(stripBlanks(publicKey)), std::string(stripBlanks(endpoint))};
    // The checks run in a fixed order and stop at the first refusal, so when both keys are bad
    // only "privateKey" is reported.
    if (!PrivateKey::fromBase64(v.privateKey)) return {std::nullopt, "privateKey"};
    if (!isAddressList(v.address)) return {std::nullopt, "address"};
    if (!PublicKey::fromBase64(v.publicKey)) return {std::nullopt, "publicKey"};
    if (!isPageEndpoint(v.endpoint)) return {std::nullopt, "endpoint"};
    return {std::move(v), {}};
}

std::string buildTunnelConfigText(std::string_view privateKey, std::string_view address, std::string_view publicKey,
                                  std::string_view endpoint) {
    std::string raw;
    raw += "[Interface]\n";
    raw += "PrivateKey = " + std::string(privateKey) + "\n";
    raw += "Address = " + std::string(address) + "\n";
    raw += "DNS = 8.8.8.8, 8.8.4.4\n";
    raw += "MTU = 1280\n";
    raw += "[Peer]\n";
    raw += "PublicKey = " + std::string(publicKey) + "\n";
    raw += "AllowedIPs = 0.0.0.0/0, ::/0\n";
    raw += "Endpoint = " + std::string(endpoint) + "\n";
    raw += "PersistentKeepalive = 21\n";

    std::string out;
    std::string_view rest = raw;
    // Splits at each \r or \n, so a \r\n pair leaves an empty line that is then dropped; the kept
    // lines are joined with \n and the result has no trailing newline.
    while (!rest.empty()) {
        auto end = rest.find_first_of("\r\n");
        auto line = stripBlanks(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty()) continue;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace quilvex

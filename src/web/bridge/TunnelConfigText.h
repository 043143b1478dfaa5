#pragma once
// The configuration text the client builds from the four values a page hands over: the fixed
// template, each line stripped of surrounding blanks, empty lines dropped.
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// The name of the one tunnel the web front end creates and manages.
inline constexpr const char* kPageTunnelName = "quilvex";

struct EndpointParts {
    std::string host;
    std::string port;  // keeps any further colons
};
// Splits at the first ":"; absent when there is none (the message is then ignored).
std::optional<EndpointParts> splitPageEndpoint(std::string_view endpoint);

// The four values a page hands over, each checked for its own kind before any text is built,
// so a value can never add a line of its own: keys are the 44-character Base64 form of 32
// bytes, the address is a comma-separated list of address ranges, the endpoint is a host name
// or IPv4 address and a port 1-65535. Blanks around a value are dropped (the template strips
// its lines anyway). Absent, with the name of the first refused value, when one is not of its kind.
struct PageTunnelValues {
    std::string privateKey;
    std::string address;
    std::string publicKey;
    std::string endpoint;
};
struct PageTunnelCheck {
    std::optional<PageTunnelValues> values;
    std::string refused;  // "privateKey", "address", "publicKey" or "endpoint" when values is absent
};
PageTunnelCheck checkPageTunnelValues(std::string_view privateKey, std::string_view address,
                                      std::string_view publicKey, std::string_view endpoint);

std::string buildTunnelConfigText(std::string_view privateKey, std::string_view address, std::string_view publicKey,
                                  std::string_view endpoint);

}  // namespace quilvex

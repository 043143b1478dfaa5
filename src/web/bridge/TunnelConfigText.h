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

std::string buildTunnelConfigText(std::string_view privateKey, std::string_view address, std::string_view publicKey,
                                  std::string_view endpoint);

}  // namespace quilvex

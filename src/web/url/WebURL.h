#pragma once
// The parts of an absolute URL that the web front end looks at, parsed once by Boost.URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct WebURL {
    std::string scheme;  // lower case
    std::string host;    // as written (a literal IPv6 address without brackets)
    std::optional<std::uint16_t> port;
    std::string path;    // percent-encoded as written; may be empty
    std::optional<std::string> query;  // without "?"

    // Absent for text that is no URL with a scheme.
    static std::optional<WebURL> parse(std::string_view text);
    // The URL text with its host replaced; absent when the result is no valid URL.
    static std::optional<std::string> replacingHost(std::string_view text, std::string_view newHost);
};

}  // namespace quilvex

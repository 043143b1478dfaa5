#pragma once
// The configuration text of the Quilvex tunnel: sections "[Interface]" and "[Peer]" of "Key = Value" lines.
#include "tunnel-config/model/TunnelConfiguration.h"

#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// Parses configuration text into a configuration named `name`. Throws
// TunnelConfiguration::ParseError for the first problem found; nothing partial is returned.
// Keys and headers are case-insensitive; comments ("#" to the end of a line), blank lines
// and white space around keys and values are ignored.
TunnelConfiguration parseConfigText(std::string_view text,
                                    std::optional<std::string> name = std::nullopt);

// The configuration as text in a fixed key order, every line ending in a line feed.
// parseConfigText(configText(c), c.name()) == c for every c that parseConfigText produced.
std::string configText(const TunnelConfiguration& configuration);

}  // namespace quilvex

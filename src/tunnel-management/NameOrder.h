#pragma once
// The order of tunnel names in every list: case-insensitive, numbers by value ("a9" before
// "a10"), accents ignored ("é" as "e") and full-width forms as their ASCII counterparts.
#include <string_view>

namespace quilvex {

// Negative, zero or positive as a sorts before, with or after b.
int compareTunnelNames(std::string_view a, std::string_view b);

inline bool tunnelNameLess(std::string_view a, std::string_view b) { return compareTunnelNames(a, b) < 0; }

}  // namespace quilvex

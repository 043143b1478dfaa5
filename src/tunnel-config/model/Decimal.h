#pragma once
// Unsigned decimal numbers as configuration text writes them: ASCII digits after an optional
// "+" ("-" only for zero), at least one digit, leading zeros allowed, no white space.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quilvex {

inline std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text, std::uint64_t max) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

inline std::optional<std::uint16_t> parseUInt16(std::string_view text) {
    const auto v = parseUnsignedDecimal(text, 0xffff);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

}  // namespace quilvex

/*
 * Provides byte-wise ASCII helpers for the HTTP code: case-insensitive comparison and
 * lower-casing, trimming, comma-list splitting, host-name validation and HTML escaping. Each
 * helper is a stateless free function that takes a string_view, and none keeps the text.
 */
#include "network/http/HttpText.h"

#include <algorithm>
#include <cctype>

namespace quilvex::httptext {

namespace {
// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept; the result follows the C locale in effect.
char toLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

// Lengths are compared first, so std::equal never reads past the end of b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLower(x) == toLower(y); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = toLower(c);
    return out;
}

// The result is a view into s and is valid only while s's storage is.
std::string_view trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The loop walks the commas: "a, b,,c" gives a, b and c, while an empty value or a trailing comma
// adds nothing.
void appendListItems(std::string_view value, std::vector<std::string>& items) {
    for (;;) {
        auto comma = value.find(',');
        auto item = trim(value.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

bool isValidHostName(std::string_view host) {
    // The trailing dot is removed before the length check, so a 254-byte name ending in a dot
    // still passes.
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label, as in "a..b" or ".a", fails here.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    // This reserves the unescaped size; each escaped character grows the string beyond it.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace quilvex::httptext

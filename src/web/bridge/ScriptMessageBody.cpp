/*
 * Reads a script message body as a JSON string or as an object of string members, and escapes text
 * into a single-quoted JavaScript literal. Both readers share parseBody, which refuses an
 * oversized or malformed body before its shape is checked.
 */
#include "web/bridge/ScriptMessageBody.h"

#include <boost/json.hpp>

#include <cstdio>

namespace quilvex {

namespace {

std::optional<boost::json::value> parseBody(std::string_view text) {
    // A body of exactly kMaxScriptMessageBody bytes is still parsed.
    if (text.size() > kMaxScriptMessageBody) return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> scriptBodyString(std::string_view bodyJson) {
    auto value = parseBody(bodyJson);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

std::optional<std::map<std::string, std::string>> scriptBodyStrings(std::string_view bodyJson,
                                                                    const std::vector<std::string_view>& keys) {
    auto value = parseBody(bodyJson);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& object = value->get_object();
    std::map<std::string, std::string> out;
    for (auto key : keys) {
        auto it = object.find(key);
        // One absent or non-string key fails the whole read; no partial map is returned.
        if (it == object.end() || !it->value().is_string()) return std::nullopt;
        out.emplace(std::string(key), std::string(it->value().get_string()));
    }
    return out;
}

std::string javaScriptStringLiteral(std::string_view text) {
    std::string out = "'";
    for (unsigned char c : text) {
        switch (c) {
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            // Escaping '<' keeps a "</script>" in the text from closing an enclosing script
            // element.
            case '<': out += "\\x3c"; break;
            default:
                // Other control bytes become hex escapes (0x09 gives \x09); bytes from 0x80 up
                // pass unchanged.
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "'";
}

}  // namespace quilvex

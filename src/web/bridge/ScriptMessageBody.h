#pragma once
// Reads the JSON body of a script message as the bridge expects it. Anything else (another
// JSON type, a missing key, a non-string value, a body over the size limit, text that is no
// JSON at all) reads as absent, so the message does nothing.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex {

// No message the site sends comes near this; a larger body is refused unread.
inline constexpr std::size_t kMaxScriptMessageBody = 64 * 1024;

// The body as a string.
std::optional<std::string> scriptBodyString(std::string_view bodyJson);
// The body as an object whose `keys` are all present with string values (other members are
// ignored).
std::optional<std::map<std::string, std::string>> scriptBodyStrings(std::string_view bodyJson,
                                                                    const std::vector<std::string_view>& keys);
// A string as a JavaScript string literal in single quotes, for page scripts.
std::string javaScriptStringLiteral(std::string_view text);

}  // namespace quilvex

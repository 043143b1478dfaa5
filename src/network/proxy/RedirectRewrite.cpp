/*
 * Recognises redirects to the service host and moves them onto the service scheme: in a JSON body
 * whose result is success, and in a Location value. It also builds an HTML page that redirects by
 * script. isServiceHostUrl is the shared test, and a target is only changed when it passes.
 * rewriteRedirectTarget also strips redirect_to from any target it can parse, and redirectPage
 * accepts any URL but escapes it for a JavaScript string.
 */
#include "network/proxy/RedirectRewrite.h"

#include "network/http/HttpText.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

namespace quilvex {

using httptext::iequals;
using httptext::lower;
using httptext::trim;

bool isServiceHostUrl(std::string_view url, std::string_view serviceHost) {
    // Only the authority has to be well-formed: a target whose path holds characters a strict
    // parser refuses still names its host unambiguously.
    constexpr std::string_view scheme = "https://";
    if (serviceHost.empty() || url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme))
        return false;
    auto rest = url.substr(scheme.size());
    auto authority = boost::urls::parse_authority(rest.substr(0, rest.find_first_of("/?#\\")));
    if (!authority || authority->has_userinfo()) return false;
    // Only the default port, written or omitted, counts as the service host.
    if (authority->has_port() && authority->port() != "443") return false;
    return iequals(std::string_view(authority->encoded_host()), serviceHost);
}

std::optional<std::string> rewriteJsonRedirect(std::string_view body, std::string_view serviceHost) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    auto& obj = doc.as_object();
    auto* result = obj.if_contains("result");
    auto* redirect = obj.if_contains("redirect");
    if (!result || !result->is_string() || result->as_string() != "success") return std::nullopt;
    if (!redirect || !redirect->is_string() || !redirect->as_string().starts_with("https://")) return std::nullopt;
    std::string target(redirect->as_string());
    if (!isServiceHostUrl(target, serviceHost)) return std::nullopt;
    const std::string from = "https://";
    const std::string to = std::string(kServiceScheme) + "://";
    for (std::size_t p = 0; (p = target.find(from, p)) != std::string::npos; p += to.size())
        target.replace(p, from.size(), to);
    obj["redirect"] = target;
    return boost::json::serialize(doc);
}

std::string rewriteRedirectTarget(std::string_view location, std::string_view serviceHost) {
    std::string target(location);
    // "https" and the service scheme have the same length: replaced in place.
    if (isServiceHostUrl(location, serviceHost)) target.replace(0, kServiceScheme.size(), kServiceScheme);
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) return target;
    boost::urls::url u(*parsed);
    // This removes every redirect_to parameter; when none remain, a bare trailing ? can be left,
    // which the trim below drops.
    if (u.has_query()) u.encoded_params().erase("redirect_to");
    std::string out(u.buffer());
    if (out.ends_with('?')) out.pop_back();
    return out;
}

std::string redirectPage(std::string_view url) {
    std::string target(url);
    // A scheme is letters, digits, "+", "-", "." before the first ":" (and before any "/?#").
    auto colon = target.find(':');
    auto delim = target.find_first_of("/?#");
    // Only a colon before any /, ? or # starts a scheme: /a:b has none and passes unchanged, while
    // javascript:x becomes about:blank.
    if (colon != std::string::npos && (delim == std::string::npos || colon < delim)) {
        auto scheme = lower(trim(std::string_view(target).substr(0, colon)));
        if (scheme != "http" && scheme != "https" && scheme != kServiceScheme) target = "about:blank";
    }
    std::string escaped;
    escaped.reserve(target.size() + 16);
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < target.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        // U+2028 and U+2029 end a JavaScript string literal like a newline does.
        if (c == 0xE2 && i + 2 < target.size() && static_cast<unsigned char>(target[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(target[i + 2]) == 0xA8 || static_cast<unsigned char>(target[i + 2]) == 0xA9)) {
            escaped += static_cast<unsigned char>(target[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>') {
            escaped += "\\u00";
            escaped += hex[c >> 4];
            escaped += hex[c & 0xF];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return "<html><body><script>window.location.href='" + escaped + "';</script></body></html>";
}

}  // namespace quilvex

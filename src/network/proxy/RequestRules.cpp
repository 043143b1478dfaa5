/*
 * Decides what part of a client's request the proxy may pass on to an origin. Absolute targets are
 * parsed with Boost.URL and reduced to origin form. Hop-by-hop headers are checked against the
 * list that connectionOptions builds, and isHopByHop expects that list to be lower-cased.
 * idempotentMethod names the methods that may be sent again.
 */
#include "network/proxy/RequestRules.h"

#include "network/http/HttpText.h"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace quilvex::proxy_detail {

std::optional<std::string> originFormTarget(std::string_view target, std::string_view host) {
    if (target.starts_with('/')) return std::string(target);
    auto parsed = boost::urls::parse_absolute_uri(target);
    // A target that carries user information is refused even when its host matches.
    if (!parsed || parsed->has_userinfo()) return std::nullopt;
    auto scheme = httptext::lower(std::string_view(parsed->scheme()));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // Only the host part is compared, ignoring case, against `host`.
    if (!httptext::iequals(std::string_view(parsed->encoded_host()), host)) return std::nullopt;
    // The resource part as sent ("/p?q"), "/" for none.
    std::string_view path = parsed->encoded_path();
    std::string_view rest = parsed->encoded_resource();
    rest.remove_prefix(std::min(path.size(), rest.size()));
    if (auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    return (path.empty() ? std::string("/") : std::string(path)) + std::string(rest);
}

std::vector<std::string> connectionOptions(std::string_view connectionValue, std::vector<std::string> names) {
    // Only the items appended from here on are lowered, and names passed in stay as given. The
    // lookup in isHopByHop is therefore exact only when callers pass lower-case names.
    auto first = names.size();
    httptext::appendListItems(connectionValue, names);
    for (auto i = first; i < names.size(); ++i) names[i] = httptext::lower(names[i]);
    return names;
}

bool isHopByHop(std::string_view name, const std::vector<std::string>& connectionOptions) {
    for (std::string_view always : {"connection", "keep-alive", "proxy-connection"})
        if (httptext::iequals(name, always)) return true;
    // These are checked before the Connection list, so naming them in Connection never strips
    // them.
    for (std::string_view kept : {"host", "content-length", "transfer-encoding"})
        if (httptext::iequals(name, kept)) return false;
    // The lookup lowers the name because connectionOptions stores its names lower-cased.
    auto lowered = httptext::lower(name);
    return std::find(connectionOptions.begin(), connectionOptions.end(), lowered) != connectionOptions.end();
}

bool idempotentMethod(std::string_view method) {
    // The comparison is case-sensitive, so "get" is not counted as idempotent.
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (method == m) return true;
    return false;
}

}  // namespace quilvex::proxy_detail

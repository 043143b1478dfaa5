/*
 * Fills a WebURL from Boost.URL's parse of absolute URL text, and rewrites the host of a URL
 * reference. Both return nothing whenever Boost.URL rejects the text or the new host.
 */
#include "web/url/WebURL.h"

#include "web/cache/MimeTypes.h"

#include <boost/url.hpp>

namespace quilvex {

std::optional<WebURL> WebURL::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    WebURL u;
    u.scheme = asciiLower(parsed->scheme());
    // For an IPv6 literal, encoded_host_address gives the address without its brackets, as the
    // host field expects.
    if (parsed->host_type() == boost::urls::host_type::ipv6)
        u.host = std::string(parsed->encoded_host_address());
    else
        u.host = std::string(parsed->encoded_host());
    if (parsed->has_port()) {
        // An empty port, or one beyond 65535 (reported as 0), is no port.
        if (parsed->port().empty() || (parsed->port_number() == 0 && parsed->port() != "0")) return std::nullopt;
        u.port = parsed->port_number();
    }
    u.path = std::string(parsed->encoded_path());
    if (parsed->has_query()) u.query = std::string(parsed->encoded_query());
    return u;
}

std::optional<std::string> WebURL::replacingHost(std::string_view text, std::string_view newHost) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    auto host = boost::urls::parse_authority(newHost);
    // Parsing newHost as an authority lets "user@h" or "h:8080" be refused, so only a bare host is
    // put in.
    if (!host || host->has_userinfo() || host->has_port()) return std::nullopt;
    // set_encoded_host throws on text it cannot take as a host; that becomes an absent result.
    try {
        u.set_encoded_host(newHost);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::string(u.buffer());
}

}  // namespace quilvex

#pragma once
// One HTTP cookie as RFC 6265 stores it, and the parser of a "Set-Cookie" field value.
#include "web/url/WebURL.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct HTTPCookie {
    using Time = std::chrono::system_clock::time_point;

    std::string name;
    std::string value;
    // Lower case, without a leading dot. With hostOnly the cookie goes to this host only,
    // otherwise also to its subdomains.
    std::string domain;
    bool hostOnly = true;
    std::string path = "/";
    // Absent: a session cookie, kept in memory until the store is dropped.
    std::optional<Time> expires;
    bool secure = false;
    bool httpOnly = false;
    // "Strict", "Lax" or "None" as the server sent it (case kept); empty when absent.
    std::string sameSite;
    Time creation{};

    bool isExpired(Time now) const { return expires && *expires <= now; }
    // Same name, domain and path: a newer cookie replaces an older one.
    bool sameIdentity(const HTTPCookie& o) const { return name == o.name && domain == o.domain && path == o.path; }
};

// Parses one "Set-Cookie" field value received for `requestURL` at `now` (RFC 6265 section 5.2
// and the storage steps of 5.3 that depend on the request). Absent when the cookie must be
// ignored: no "=", an empty name, or a Domain that does not cover the request host.
std::optional<HTTPCookie> parseSetCookie(std::string_view fieldValue, const WebURL& requestURL, HTTPCookie::Time now);

// A cookie date (RFC 6265 section 5.1.1); absent when it does not parse.
std::optional<HTTPCookie::Time> parseCookieDate(std::string_view text);

// Whether `host` domain-matches `domain` (section 5.1.3); both lower case.
bool domainMatches(std::string_view host, std::string_view domain);
// Whether `requestPath` path-matches `cookiePath` (section 5.1.4).
bool pathMatches(std::string_view requestPath, std::string_view cookiePath);
// The default path of a request path (section 5.1.4).
std::string defaultCookiePath(std::string_view requestPath);

}  // namespace quilvex

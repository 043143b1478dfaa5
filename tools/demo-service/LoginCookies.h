#pragma once
// The site's login cookie: "wordpress_logged_in_" + a site hash, whose value is
// user "|" expiry "|" HMAC-SHA-256 of both under a key of the demo service's. Only the
// service can make one, and it is worthless after its expiry.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex::demo {

class LoginCookies {
public:
    LoginCookies(std::string key, std::string_view siteDomain, std::chrono::seconds lifetime = std::chrono::hours(24 * 14));

    const std::string& name() const { return name_; }
    // The Set-Cookie value that logs `user` in from `now` on.
    std::string issue(std::string_view user, std::chrono::system_clock::time_point now) const;
    // The Set-Cookie value that removes the cookie.
    std::string clear() const;
    // The user of a valid, unexpired login cookie in a Cookie header; nullopt otherwise.
    std::optional<std::string> user(std::string_view cookieHeader, std::chrono::system_clock::time_point now) const;

private:
    std::string mac(std::string_view text) const;
    std::string key_;
    std::string name_;
    std::chrono::seconds lifetime_;
};

// name=value pairs of a Cookie header, in order; pieces without "=" are skipped.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header);

// An RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace quilvex::demo

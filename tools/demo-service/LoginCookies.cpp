/*
 * Issues and checks the signed login cookie and parses Cookie headers. The cookie name comes from
 * a hash of the site domain. issue signs "user|expiry" with HMAC-SHA-256, and user() takes the
 * payload back apart, checks the MAC and then the expiry. httpDate formats the Expires attribute.
 */
#include "LoginCookies.h"

#include "platform/Digest.h"

#include <openssl/crypto.h>

#include <ctime>

namespace quilvex::demo {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view piece = trimmed(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        auto eq = piece.find('=');
        // A piece without "=", or with an empty name, is skipped. The value may itself contain
        // "=", since only the first one splits the piece.
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(std::string(trimmed(piece.substr(0, eq))), std::string(trimmed(piece.substr(eq + 1))));
    }
    return out;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The name ends with the first 32 hex digits of the domain's SHA-256, so sites on different
// domains use different cookie names.
LoginCookies::LoginCookies(std::string key, std::string_view siteDomain, std::chrono::seconds lifetime)
    : key_(std::move(key)), name_("wordpress_logged_in_" + sha256Hex(siteDomain).substr(0, 32)), lifetime_(lifetime) {}

std::string LoginCookies::mac(std::string_view text) const { return hmacSha256Hex(key_, text); }

std::string LoginCookies::issue(std::string_view user, std::chrono::system_clock::time_point now) const {
    auto expiry = now + lifetime_;
    auto expirySecs = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
    // The expiry is in Unix seconds. With the default 14-day lifetime it is now plus 1209600.
    std::string payload = std::string(user) + "|" + std::to_string(expirySecs);
    return name_ + "=" + payload + "|" + mac(payload) + "; Expires=" + httpDate(expiry) +
           "; Path=/; Secure; HttpOnly; SameSite=Lax";
}

std::string LoginCookies::clear() const {
    return name_ + "=deleted; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; Secure; HttpOnly; SameSite=Lax";
}

std::optional<std::string> LoginCookies::user(std::string_view cookieHeader,
                                              std::chrono::system_clock::time_point now) const {
    // Several cookies may share the name. Invalid or expired ones are skipped and the first valid
    // one wins.
    for (const auto& [cookieName, value] : parseCookieHeader(cookieHeader)) {
        if (cookieName != name_) continue;
        auto first = value.find('|');
        auto last = value.rfind('|');
        // At least two bars are needed. The MAC follows the last bar, and the payload is
        // everything before it.
        if (first == std::string::npos || first == last) continue;
        std::string payload = value.substr(0, last);
        std::string given = value.substr(last + 1);
        std::string expected = mac(payload);
        // CRYPTO_memcmp takes the same time wherever the bytes differ. The length check comes
        // first because it requires equal lengths.
        if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) continue;
        long long expiry = 0;
        try {
            expiry = std::stoll(payload.substr(first + 1));
        } catch (const std::exception&) {
            continue;
        }
        auto nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // A cookie whose expiry is exactly now is already refused.
        if (expiry <= nowSecs) continue;
        return payload.substr(0, first);
    }
    return std::nullopt;
}

}  // namespace quilvex::demo

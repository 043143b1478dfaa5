// "Set-Cookie" parsing after RFC 6265 section 5.2, with the cookie date algorithm of 5.1.1 and
// the request-dependent storage steps of 5.3 (domain and default path). Fuzzed by
// fuzz/fuzz_set_cookie.
#include "web/cookies/HTTPCookie.h"

#include "web/cache/MimeTypes.h"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>

namespace quilvex {

namespace {

using namespace std::chrono;

// Strips only spaces and horizontal tabs from both ends; any other character stays, so a CR left
// in a name or value is later rejected as a control character.
std::string_view trimWsp(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The delimiter set of the cookie date grammar; digits, letters and ':' fall outside every range,
// so a time such as "10:18:14" stays a single token.
bool isDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 1 to `maxDigits` digits at the front, then the end or a non-digit; the digits' value.
std::optional<int> leadingNumber(std::string_view& s, std::size_t minDigits, std::size_t maxDigits) {
    std::size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    // Every leading digit is counted before the bound is checked, so "2021" fails a 1-to-2 bound
    // instead of being read as 20. `s` is advanced only on success, which lets parseTime look at
    // the ':' that follows.
    if (n < minDigits || n > maxDigits) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    s.remove_prefix(n);
    return v;
}

// Accepts one or two digits per field separated by ':'; anything after the seconds digits is
// ignored ("8:05:03xyz" gives 8, 5, 3). The range checks happen later, in parseCookieDate.
bool parseTime(std::string_view token, int& h, int& m, int& sec) {
    auto a = leadingNumber(token, 1, 2);
    if (!a || token.empty() || token.front() != ':') return false;
    token.remove_prefix(1);
    auto b = leadingNumber(token, 1, 2);
    if (!b || token.empty() || token.front() != ':') return false;
    token.remove_prefix(1);
    auto c = leadingNumber(token, 1, 2);
    if (!c) return false;
    h = *a, m = *b, sec = *c;
    return true;
}

std::optional<int> monthOf(std::string_view token) {
    static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    // Only the first three characters decide, case-insensitively, so "September" and "SEP" both
    // give 9; shorter tokens are never months.
    if (token.size() < 3) return std::nullopt;
    std::string first = asciiLower(token.substr(0, 3));
    for (std::size_t i = 0; i < names.size(); ++i)
        if (first == names[i]) return int(i) + 1;
    return std::nullopt;
}

// now + seconds, without overflowing the clock's range.
HTTPCookie::Time addSeconds(HTTPCookie::Time now, long long seconds) {
    // Far enough for any cookie, and inside the clock's range (about 292 years of nanoseconds).
    constexpr long long cap = 100LL * 365 * 24 * 3600;
    // Example: a Max-Age of 10^12 seconds is cut to 3,153,600,000 s (100 years of 365 days), which
    // keeps the sum well inside the range of the nanosecond clock.
    if (seconds > cap) seconds = cap;
    return now + duration_cast<system_clock::duration>(std::chrono::seconds(seconds));
}

bool isIPAddress(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    if (host.empty()) return false;
    for (char c : host)
        if (!isDigit(c) && c != '.') return false;
    return true;
}

}  // namespace

// Tokens are split on delimiters, and each one fills the first still-missing field it fits, tried
// as time, then day, month and year. Tokens of a kind already found are ignored. Trace of "Wed, 09
// Jun 2021 10:18:14 GMT": "Wed" fits nothing, "09" becomes the day, "Jun" gives month 6, "2021" is
// too long for a day and becomes the year, "10:18:14" is the time, and "GMT" fits nothing.
std::optional<HTTPCookie::Time> parseCookieDate(std::string_view text) {
    bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        if (start == i) continue;
        std::string_view token = text.substr(start, i - start);
        int h, m, s;
        if (!foundTime && parseTime(token, h, m, s)) {
            foundTime = true, hour = h, minute = m, second = s;
            continue;
        }
        std::string_view t = token;
        if (!foundDay) {
            if (auto d = leadingNumber(t, 1, 2)) {
                foundDay = true, day = *d;
                continue;
            }
        }
        if (!foundMonth) {
            if (auto mo = monthOf(token)) {
                foundMonth = true, month = *mo;
                continue;
            }
        }
        t = token;
        if (!foundYear) {
            if (auto y = leadingNumber(t, 2, 4)) {
                foundYear = true, year = *y;
                continue;
            }
        }
    }
    if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
    // Two-digit years map 70–99 to 1970–1999 and 0–69 to 2000–2069, so "21" becomes 2021. A
    // three-digit year such as 100 stays 100 and is rejected below as earlier than 1601.
    if (year >= 70 && year <= 99) year += 1900;
    if (year >= 0 && year <= 69) year += 2000;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
    // ok() rejects days the month lacks, such as 31 February, which the 1–31 check above lets
    // through.
    if (!ymd.ok()) return std::nullopt;
    // Dates beyond the clock's range are capped at its far end.
    if (year > 2200) ymd = year_month_day{std::chrono::year{2200}, January, std::chrono::day{1}};
    // Zone tokens such as "GMT" are never read, so the fields are taken as UTC.
    return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}

// Equal strings always match, IP literals included. Otherwise the host must end in "." plus the
// domain: "a.example.com" matches "example.com", but "badexample.com" does not.
bool domainMatches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    if (domain.empty() || isIPAddress(host)) return false;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Trace: "/docs/a/page" gives "/docs/a"; "/page" gives "/" because its only slash comes first; an
// empty path or one without a leading "/" also gives "/".
std::string defaultCookiePath(std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/') return "/";
    auto slash = requestPath.rfind('/');
    if (slash == 0) return "/";
    return std::string(requestPath.substr(0, slash));
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (requestPath.empty()) requestPath = "/";
    if (requestPath == cookiePath) return true;
    if (!requestPath.starts_with(cookiePath)) return false;
    // With the cookie path a strict prefix, the next request character must be '/' unless the
    // cookie path already ends in one: "/docs" matches "/docs/x" but not "/docsx". The index
    // exists because equal strings returned above.
    return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

std::optional<HTTPCookie> parseSetCookie(std::string_view fieldValue, const WebURL& requestURL, HTTPCookie::Time now) {
    // The name-value pair runs up to the first ';'; everything after it, if there is a ';', is the
    // attribute list.
    std::string_view pair = fieldValue.substr(0, fieldValue.find(';'));
    std::string_view attributes =
        pair.size() < fieldValue.size() ? fieldValue.substr(pair.size() + 1) : std::string_view{};
    auto eq = pair.find('=');
    // The split is at the first '=', so the value may itself contain '='.
    if (eq == std::string_view::npos) return std::nullopt;
    HTTPCookie c;
    c.name = std::string(trimWsp(pair.substr(0, eq)));
    c.value = std::string(trimWsp(pair.substr(eq + 1)));
    if (c.name.empty()) return std::nullopt;
    // Control characters would corrupt the Cookie header sent later.
    for (unsigned char ch : c.name + c.value)
        if (ch < 0x20 || ch == 0x7F) return std::nullopt;
    c.creation = now;

    std::optional<HTTPCookie::Time> expires, maxAge;
    std::optional<std::string> domainAttr, pathAttr;
    // Each ';'-separated attribute is split at its first '=', and its name is compared
    // case-insensitively. Unknown names are skipped, and a later attribute overrides an earlier
    // one of the same name. An Expires whose date does not parse leaves the earlier value in
    // place.
    while (!attributes.empty()) {
        std::string_view av = attributes.substr(0, attributes.find(';'));
        attributes = av.size() < attributes.size() ? attributes.substr(av.size() + 1) : std::string_view{};
        auto aeq = av.find('=');
        std::string name = asciiLower(trimWsp(av.substr(0, aeq)));
        std::string_view value = aeq == std::string_view::npos ? std::string_view{} : trimWsp(av.substr(aeq + 1));
        if (name == "expires") {
            if (auto t = parseCookieDate(value)) expires = t;
        } else if (name == "max-age") {
            // Only an optional '-' followed by digits counts; "+5" or "5s" is ignored. Zero or a
            // negative value becomes the earliest time, so the cookie is expired at once. A number
            // too large for long long becomes its maximum, which addSeconds then caps at 100
            // years.
            if (value.empty() || !(isDigit(value.front()) || value.front() == '-')) continue;
            bool negative = value.front() == '-';
            std::string_view digits = negative ? value.substr(1) : value;
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
            long long delta = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), delta);
            if (ec == std::errc::result_out_of_range) delta = std::numeric_limits<long long>::max();
            if (negative || delta <= 0)
                maxAge = HTTPCookie::Time::min();
            else
                maxAge = addSeconds(now, delta);
        } else if (name == "domain") {
            // One leading dot is dropped and the rest lower-cased: ".Example.COM" becomes
            // "example.com". A lone "." leaves an empty domainAttr, which falls back to a
            // host-only cookie below.
            if (value.empty()) continue;
            if (value.front() == '.') value.remove_prefix(1);
            domainAttr = asciiLower(value);
        } else if (name == "path") {
            // An empty Path, or one without a leading "/", takes the default path of the request.
            if (value.empty() || value.front() != '/') pathAttr = defaultCookiePath(requestURL.path);
            else pathAttr = std::string(value);
        } else if (name == "secure") {
            c.secure = true;
        } else if (name == "httponly") {
            c.httpOnly = true;
        } else if (name == "samesite") {
            std::string v = asciiLower(value);
            // Other values are dropped; an accepted one keeps the case the server sent.
            if (v == "strict" || v == "lax" || v == "none") c.sameSite = std::string(value);
        }
    }
    // Max-Age wins over Expires.
    c.expires = maxAge ? maxAge : expires;

    std::string host = asciiLower(requestURL.host);
    // A request without a host cannot own a cookie, so it is refused.
    if (host.empty()) return std::nullopt;
    if (domainAttr && !domainAttr->empty()) {
        if (!domainMatches(host, *domainAttr)) return std::nullopt;
        // Without a public suffix list: a one-label domain other than the host itself ("com")
        // would reach every site below it.
        if (*domainAttr != host && domainAttr->find('.') == std::string::npos) return std::nullopt;
        c.domain = *domainAttr;
        c.hostOnly = false;
    } else {
        c.domain = host;
        c.hostOnly = true;
    }
    // A missing Path attribute means the default path: a response for "/a/b" stores its cookie
    // under "/a".
    c.path = pathAttr ? *pathAttr : defaultCookiePath(requestURL.path);
    return c;
}

}  // namespace quilvex

// Fuzzes the "Set-Cookie" parser and the cookie date parser. Whatever the parser accepts must
// be a cookie the store can send back safely: a non-empty name without control characters or
// separators that would split the Cookie header, a lower-case domain the request host
// domain-matches, and a path that begins with "/".
#include "web/cookies/HTTPCookie.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "cookie invariant broken: %s\n--- input:\n%.*s\n", what, int(input.size()), input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quilvex::WebURL url;
    url.scheme = "https";
    url.host = "www.svc.test";
    url.path = "/index.php/login/form";
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
    (void)quilvex::parseCookieDate(text);
    auto cookie = quilvex::parseSetCookie(text, url, now);
    if (!cookie) return 0;
    if (cookie->name.empty()) fail("empty name", text);
    for (unsigned char c : cookie->name + cookie->value)
        if (c < 0x20 || c == 0x7F) fail("control character", text);
    if (cookie->name.find(';') != std::string::npos || cookie->value.find(';') != std::string::npos)
        fail("separator in name or value", text);
    if (!quilvex::domainMatches(url.host, cookie->domain)) fail("domain does not cover the host", text);
    for (char c : cookie->domain)
        if (c >= 'A' && c <= 'Z') fail("domain not lower case", text);
    if (cookie->path.empty() || cookie->path.front() != '/') fail("path without leading slash", text);
    if (cookie->hostOnly && cookie->domain != url.host) fail("host-only cookie for another host", text);
    return 0;
}

#pragma once
// Plain request and response values of the embedded HTTP server. No Beast types here, so
// route handlers and their tests stay light.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilvex {

struct HttpRequest {
    std::string method;  // as received ("GET")
    std::string target;  // request target as received ("/static/a.css?v=1")
    std::string path;    // target without query, still percent-encoded
    std::string query;   // after "?", without it; empty when absent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // ":name" values of the matched route, percent-decoded. Filled by the router.
    std::map<std::string, std::string, std::less<>> params;

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // A route parameter; nullptr when the route has none of that name.
    const std::string* param(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string reason;  // empty: the standard reason phrase of `status`
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    static HttpResponse ok(std::string contentType, std::string body);
    static HttpResponse notFound();
    static HttpResponse badRequest();
};

// Splits a request target into its path and query. Accepts the origin form ("/a?b") and the
// absolute form ("http://h/a?b"); nullopt for anything else.
std::optional<std::pair<std::string, std::string>> splitRequestTarget(std::string_view target);

// Percent-decodes one path segment. nullopt for a malformed escape or an encoded NUL.
std::optional<std::string> percentDecode(std::string_view s);

}  // namespace quilvex

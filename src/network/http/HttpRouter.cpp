/*
 * Implements the HttpMessage.h helpers and the router. A route stores its method and its pattern
 * split into literal and parameter segments. match() splits the request path the same way and
 * skips routes whose method or segment count differ. It then percent-decodes each segment and
 * either compares it or binds it to a parameter. Parameters are gathered in a local map and given
 * to the caller only when a whole route matches, so a failed partial match leaves `params`
 * untouched.
 */
#include "network/http/HttpRouter.h"

#include <algorithm>
#include <cctype>

namespace quilvex {

namespace {

// "/a/b/" → {"a", "b", ""}: only the leading slash is dropped, so a trailing slash leaves an
// empty last segment that no parameter matches.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    // Both "" and "/" give {""}: one empty segment.
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Two hex digits must follow, so a trailing "%4" or a lone "%" fails.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example "%2F" gives hi 2 and lo 15, so 47, a '/'.
        char c = static_cast<char>(hi * 16 + lo);
        // An encoded NUL is refused, so a decoded value never holds '\0'.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> splitRequestTarget(std::string_view target) {
    if (!target.starts_with('/')) {
        // Absolute form: skip "scheme://authority".
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    // The split is at the first "?"; any later ones stay in the query.
    if (q == std::string_view::npos) return std::pair{std::string(target), std::string()};
    return std::pair{std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    // Lengths are compared first, then each character is lower-cased through unsigned char, as
    // tolower requires.
    auto same = [&](const std::string& k) {
        return k.size() == name.size() &&
               std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    };
    // Headers are scanned in order, so of repeated names the first wins.
    for (const auto& [k, v] : headers)
        if (same(k)) return v;
    return std::nullopt;
}

const std::string* HttpRequest::param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
}

HttpResponse HttpResponse::ok(std::string contentType, std::string body) {
    HttpResponse r;
    r.status = 200;
    r.reason = "OK";
    r.headers.emplace_back("Content-Type", std::move(contentType));
    r.body = std::move(body);
    return r;
}

HttpResponse HttpResponse::notFound() {
    HttpResponse r;
    r.status = 404;
    r.reason = "Not Found";
    return r;
}

HttpResponse HttpResponse::badRequest() {
    HttpResponse r;
    r.status = 400;
    r.reason = "Bad Request";
    return r;
}

void HttpRouter::add(std::string pattern, Handler handler) {
    add(std::string(), std::move(pattern), std::move(handler));
}

void HttpRouter::add(std::string method, std::string pattern, Handler handler) {
    Route route{std::move(method), {}, std::move(handler)};
    // Pattern segments are stored as written, not decoded; request segments are decoded before
    // they are compared with them.
    for (auto seg : splitPath(pattern)) {
        if (seg.starts_with(':'))
            route.segments.push_back({true, std::string(seg.substr(1))});
        else
            route.segments.push_back({false, std::string(seg)});
    }
    routes_.push_back(std::move(route));
}

const HttpRouter::Handler* HttpRouter::match(
    std::string_view method, std::string_view path,
    std::map<std::string, std::string, std::less<>>& params) const {
    auto segments = splitPath(path);
    for (const auto& route : routes_) {
        if (!route.method.empty() && route.method != method) continue;
        // Counts must match, so "/static/:file" matches neither "/static/a/b" nor "/static/a/",
        // which splits into three segments.
        if (route.segments.size() != segments.size()) continue;
        std::map<std::string, std::string, std::less<>> found;
        bool ok = true;
        for (std::size_t i = 0; ok && i < segments.size(); ++i) {
            // Segments are decoded again for each route; a malformed escape fails every route, and
            // dispatch() answers 404.
            auto decoded = percentDecode(segments[i]);
            if (!decoded) {
                ok = false;
            } else if (route.segments[i].isParam) {
                // An empty segment, such as one left by a trailing slash or by "//", never fills a
                // parameter.
                if (decoded->empty())
                    ok = false;
                else
                    found[route.segments[i].text] = std::move(*decoded);
            } else {
                // Literals compare after decoding, so "/st%61tic" matches the segment "static".
                ok = *decoded == route.segments[i].text;
            }
        }
        if (ok) {
            params = std::move(found);
            return &route.handler;
        }
    }
    return nullptr;
}

HttpResponse HttpRouter::dispatch(HttpRequest& request) const {
    const Handler* handler = match(request.method, request.path, request.params);
    if (!handler) return HttpResponse::notFound();
    // The handler gets the request with the matched route's params already stored in it.
    return (*handler)(request);
}

}  // namespace quilvex

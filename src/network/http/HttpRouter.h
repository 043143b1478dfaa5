#pragma once
// The embedded server's route table. A pattern is a path of literal segments and ":name"
// parameters ("/static/:file"); a parameter matches exactly one non-empty segment and its
// value is percent-decoded, so it may hold characters such as "/" that were encoded in the
// request: a handler that builds a file path from it must check it.
// Routes are tried in the order they were added; the first match wins.
// Not thread-safe while routes are being added; matching is const and safe from any thread.
#include "network/http/HttpMessage.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvex {

class HttpRouter {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // A route for any method.
    void add(std::string pattern, Handler handler);
    // A route for one method ("GET"; compared exactly).
    void add(std::string method, std::string pattern, Handler handler);

    // The handler of the first route matching (method, encoded path), with its parameters
    // stored into `params`; nullptr when none matches.
    const Handler* match(std::string_view method, std::string_view path,
                         std::map<std::string, std::string, std::less<>>& params) const;

    // Fills the request's params and runs the matching handler; 404 when no route matches.
    HttpResponse dispatch(HttpRequest& request) const;

    bool empty() const { return routes_.empty(); }

private:
    struct Segment {
        bool isParam;
        std::string text;  // literal text, or the parameter name
    };
    struct Route {
        std::string method;  // empty: any
        std::vector<Segment> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace quilvex

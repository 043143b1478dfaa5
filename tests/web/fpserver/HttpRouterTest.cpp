/*
 * Tests HttpRouter and its helpers. Routes are patterns whose ":name" segments capture one path
 * segment, tried in the order they were added. Dispatch decodes percent escapes before matching,
 * so an escaped literal still hits its route and captured values arrive decoded. A route added
 * without a method accepts any method. When nothing matches, dispatch answers 404 with an empty
 * body.
 */
#include "network/http/HttpRouter.h"

#include <gtest/gtest.h>

namespace quilvex {
namespace {

// Only the body is set; the status stays at HttpResponse's default, which the matched cases expect
// to be 200.
HttpResponse named(std::string text) {
    HttpResponse r;
    r.body = std::move(text);
    return r;
}

HttpRouter sampleRouter() {
    HttpRouter router;
    router.add("/index.html", [](const HttpRequest&) { return named("index"); });
    router.add("/static/:file", [](const HttpRequest& r) { return named("static:" + *r.param("file")); });
    router.add("GET", "/api/:a/:b", [](const HttpRequest& r) {
        return named("api:" + *r.param("a") + "," + *r.param("b"));
    });
    // Added after "/static/:file", which already matches "/static/fixed"; dispatch takes the first
    // match, so this handler never runs.
    router.add("/static/fixed", [](const HttpRequest&) { return named("never: the parameter route comes first"); });
    return router;
}

TEST(HttpRouter, MatchesRoutesInOrderAndDecodesParameters) {
    auto router = sampleRouter();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/index.html", 200, "index"},
        {"POST", "/index.html", 200, "index"},  // no method given: any method
        {"GET", "/index%2Ehtml", 200, "index"},
        {"GET", "/static/a.css", 200, "static:a.css"},
        {"GET", "/static/fixed", 200, "static:fixed"},
        {"GET", "/static/a%20b.css", 200, "static:a b.css"},
        {"GET", "/static/..%2Fsecret", 200, "static:../secret"},  // decoded: handlers must check
        {"GET", "/api/x/y", 200, "api:x,y"},
        {"PUT", "/api/x/y", 404, ""},
        {"GET", "/static/", 404, ""},  // a parameter never matches an empty segment
        {"GET", "/static", 404, ""},
        {"GET", "/static/a/b", 404, ""},
        {"GET", "/static/%zz", 404, ""},  // malformed escape
        {"GET", "/static/a%00b", 404, ""},
        {"GET", "/static/a%2", 404, ""},
        {"GET", "/", 404, ""},
        {"GET", "/other", 404, ""},
    };
    // A parameter takes exactly one non-empty segment. Malformed or truncated escapes and an
    // escaped NUL give 404. A method a route does not accept also gives 404 here, not 405.
    for (const auto& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.path = c.path;
        auto res = router.dispatch(req);
        EXPECT_EQ(res.status, static_cast<unsigned>(c.status)) << c.method << " " << c.path;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    }
}

TEST(HttpRouter, SplitsRequestTargets) {
    EXPECT_EQ(splitRequestTarget("/a/b?x=1&y"), (std::pair<std::string, std::string>{"/a/b", "x=1&y"}));
    EXPECT_EQ(splitRequestTarget("/a"), (std::pair<std::string, std::string>{"/a", ""}));
    // An absolute-form target keeps only its path and query; with no path at all the path becomes
    // "/".
    EXPECT_EQ(splitRequestTarget("http://h:8/p?q"), (std::pair<std::string, std::string>{"/p", "q"}));
    EXPECT_EQ(splitRequestTarget("http://h"), (std::pair<std::string, std::string>{"/", ""}));
    // The asterisk form has no path, so there is nothing to route.
    EXPECT_EQ(splitRequestTarget("*"), std::nullopt);
}

TEST(HttpRouter, HeadersAreFoundWithoutRegardToCase) {
    HttpRequest req;
    // Two headers that differ only in case: lookup returns the first.
    req.headers = {{"Content-Type", "text/css"}, {"content-type", "second"}};
    EXPECT_EQ(req.header("CONTENT-TYPE"), "text/css");
    EXPECT_EQ(req.header("Host"), std::nullopt);
}

}  // namespace
}  // namespace quilvex

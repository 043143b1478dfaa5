/*
 * Serves the demo website behind the TLS front: home, login and logout, pages that need a login,
 * cookie and redirect demos, JSON endpoints for tunnel values and location, and the signed device
 * report. router binds each handler to this object. Every handler except the static CSS and JS
 * first checks the shared DemoControls, so the origin-DNS fault answers for the primary host.
 * Logins are checked against the secret password and kept in cookies issued and verified by
 * `cookies_` against the clock's wall time. Redirects are built from the request's own Host
 * header, so they keep whatever port the client used.
 */
#include "DemoSite.h"

#include "Documents.h"
#include "SitePages.h"
#include "tunnel-config/keys/Keys.h"
#include "web/site/ServiceSite.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace quilvex::demo {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kDemoUser = "demo";

// A 302 response with a Location header and no body.
HttpResponse found(std::string location) {
    HttpResponse r;
    r.status = 302;
    r.headers.emplace_back("Location", std::move(location));
    r.headers.emplace_back("Content-Type", std::string(kHtml));
    return r;
}

HttpResponse withStatus(unsigned status, std::string contentType, std::string body) {
    HttpResponse r = HttpResponse::ok(std::move(contentType), std::move(body));
    r.status = status;
    return r;
}

Lang langOf(const HttpRequest& req) { return pickLang(req.query, req.header("Accept-Language").value_or("")); }

// Only paths of this site may follow a login, never another host.
bool isLocalPath(std::string_view p) { return p.starts_with("/") && !p.starts_with("//") && p.find('\\') == p.npos; }

}  // namespace

// `cookies_` reads the members secrets_ and names_, not the moved-from parameters, so both must be
// declared before cookies_.
DemoSite::DemoSite(DemoNames names, DemoSecrets secrets, DemoControls& controls, std::shared_ptr<Clock> clock)
    : names_(std::move(names)),
      secrets_(std::move(secrets)),
      controls_(controls),
      clock_(std::move(clock)),
      cookies_(secrets_.cookieKey, names_.domain) {}

std::optional<std::string> DemoSite::user(const HttpRequest& req) const {
    auto header = req.header("Cookie");
    if (!header) return std::nullopt;
    // No Cookie header means no user. Otherwise `cookies_` decides validity at the current wall
    // time.
    return cookies_.user(*header, clock_->wallNow());
}

std::string DemoSite::authorityOf(const HttpRequest& req) const {
    return req.header("Host").value_or(names_.serviceHost());
}

// Same source as authorityOf, with any port cut off: "host.test:8443" gives "host.test". This
// makes the fault check compare against the bare service host.
std::string DemoSite::hostOf(const HttpRequest& req) const {
    std::string host = req.header("Host").value_or(names_.serviceHost());
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    return host;
}

HttpRouter DemoSite::router() const {
    HttpRouter r;
    // Every route first plays the CDN when the origin-DNS fault is on for the primary host.
    auto add = [&](std::string method, std::string pattern, HttpResponse (DemoSite::*fn)(const HttpRequest&) const) {
        // The handler captures `this`, so the router must not outlive this DemoSite.
        HttpRouter::Handler handler = [this, fn](const HttpRequest& req) {
            if (controls_.cdnOriginDnsError && hostOf(req) == names_.serviceHost()) {
                HttpResponse e = withStatus(530, std::string(kHtml), originDnsErrorPage(hostOf(req)));
                e.headers.emplace_back("Server", "cloudflare");
                return e;
            }
            return (this->*fn)(req);
        };
        // An empty method registers the pattern for every method; only jsonRedirect uses that.
        if (method.empty())
            r.add(std::move(pattern), std::move(handler));
        else
            r.add(std::move(method), std::move(pattern), std::move(handler));
    };
    add("GET", "/", &DemoSite::home);
    add("GET", std::string(site::kLoginPage), &DemoSite::loginForm);
    add("POST", std::string(site::kLoginPage), &DemoSite::login);
    add("GET", "/index.php/logout/", &DemoSite::logout);
    for (auto p : {site::kMainPage, site::kShopPage, site::kAccountPage, site::kContactPage, site::kReferralPage})
        add("GET", std::string(p), &DemoSite::page);
    add("GET", "/index.php/cookies/", &DemoSite::cookiePage);
    add("GET", "/index.php/redirect/", &DemoSite::redirect);
    add("", "/wp-json/demo/json-redirect", &DemoSite::jsonRedirect);
    add("GET", "/wp-json/demo/tunnel", &DemoSite::tunnelValues);
    add("GET", "/wp-json/demo/location", &DemoSite::location);
    add("POST", std::string(site::kDeviceReportPath), &DemoSite::deviceReport);
    // The stylesheet and script are added directly and skip the fault wrapper, so they are served
    // even while the origin-DNS fault is on.
    r.add("GET", "/wp-content/demo/site.css", [](const HttpRequest&) {
        return HttpResponse::ok("text/css; charset=utf-8", std::string(siteCss()));
    });
    r.add("GET", "/wp-content/demo/site.js", [](const HttpRequest&) {
        return HttpResponse::ok("application/javascript; charset=utf-8", std::string(siteScript()));
    });
    return r;
}

HttpResponse DemoSite::home(const HttpRequest& req) const {
    return HttpResponse::ok(std::string(kHtml), homePage(langOf(req), user(req).has_value()));
}

HttpResponse DemoSite::loginForm(const HttpRequest& req) const {
    std::string redirectTo;
    if (auto form = parseForm(req.query)) redirectTo = (*form)[std::string(site::kRedirectToQueryItem)];
    return HttpResponse::ok(std::string(kHtml), loginPage(langOf(req), "", redirectTo));
}

HttpResponse DemoSite::login(const HttpRequest& req) const {
    auto form = parseForm(req.body);
    if (!form) return HttpResponse::badRequest();
    const std::string& name = (*form)["log"];
    const std::string& password = (*form)["pwd"];
    std::string target = (*form)[std::string(site::kRedirectToQueryItem)];
    bool nameOk = name == kDemoUser;
    // The length check comes first because CRYPTO_memcmp compares a fixed count of bytes; it then
    // compares in time independent of where the bytes differ.
    bool passwordOk = password.size() == secrets_.loginPassword.size() &&
                      CRYPTO_memcmp(password.data(), secrets_.loginPassword.data(), password.size()) == 0;
    if (!nameOk || !passwordOk) {
        Lang lang = langOf(req);
        // The form is shown again with the target kept, so a retry still lands there.
        return withStatus(401, std::string(kHtml),
                          loginPage(lang, lang == Lang::zh ? "用户名或密码错误。" : "Wrong user name or password.", target));
    }
    // Targets that are not paths on this site (an absolute URL, "//host/..." or any backslash)
    // fall back to the main page.
    if (!isLocalPath(target)) target = std::string(site::kMainPage);
    HttpResponse r = found("https://" + authorityOf(req) + target);
    r.headers.emplace_back("Set-Cookie", cookies_.issue(name, clock_->wallNow()));
    return r;
}

HttpResponse DemoSite::logout(const HttpRequest& req) const {
    HttpResponse r = found("https://" + authorityOf(req) + std::string(site::kLoginPage));
    r.headers.emplace_back("Set-Cookie", cookies_.clear());
    return r;
}

HttpResponse DemoSite::page(const HttpRequest& req) const {
    auto who = user(req);
    if (!who)
        return found("https://" + authorityOf(req) + std::string(site::kLoginPage) + "?" +
                     std::string(site::kRedirectToQueryItem) + "=" + percentEncode(req.path));
    return HttpResponse::ok(std::string(kHtml), navigationPage(langOf(req), req.path, *who));
}

HttpResponse DemoSite::cookiePage(const HttpRequest& req) const {
    auto cookies = parseCookieHeader(req.header("Cookie").value_or(""));
    int visits = 0;
    // A non-numeric value counts as 0, and when several demo_visits cookies are sent, the last one
    // wins.
    for (const auto& [name, value] : cookies)
        if (name == "demo_visits") visits = std::atoi(value.c_str());
    HttpResponse r = HttpResponse::ok(std::string(kHtml), cookiesPage(langOf(req), cookies, cookies_.name()));
    // The counter cookie lives 24 hours from the clock's wall time and is sent over HTTPS only.
    r.headers.emplace_back("Set-Cookie", "demo_visits=" + std::to_string(visits + 1) + "; Expires=" +
                                             httpDate(clock_->wallNow() + std::chrono::hours(24)) + "; Path=/; Secure");
    return r;
}

HttpResponse DemoSite::redirect(const HttpRequest& req) const {
    // The target carries a "redirect_to" item, which the client drops.
    std::string base = "https://" + authorityOf(req);
    // Sends the reader to the account page with an absolute main-page URL, percent-encoded, as
    // redirect_to.
    return found(base + std::string(site::kAccountPage) + "?" + std::string(site::kRedirectToQueryItem) + "=" +
                 percentEncode(base + std::string(site::kMainPage)));
}

HttpResponse DemoSite::jsonRedirect(const HttpRequest& req) const {
    return HttpResponse::ok(std::string(kJson),
                            jsonObject({{"result", std::string(site::kJsonRedirectResult)},
                                        {"redirect", "https://" + authorityOf(req) + std::string(site::kAccountPage)}}));
}

HttpResponse DemoSite::tunnelValues(const HttpRequest& req) const {
    if (!user(req)) return withStatus(401, std::string(kJson), jsonObject({{"result", "login required"}}));
    // The pool's keys in turn, each with its own address; the demo's peer knows them all.
    unsigned slot = nextAddress_++ % kTunnelClientSlots;
    auto serverKey = PrivateKey::fromBase64(secrets_.tunnelServerKey);
    // A /24, so the peer's address is routed into the tunnel even where the default route is not.
    return HttpResponse::ok(std::string(kJson),
                            jsonObject({{"privateKey", secrets_.tunnelClientKeys[slot]},
                                        {"address", kTunnelNetwork + std::to_string(slot + 2) + "/24"},
                                        {"publicKey", serverKey->derivedPublicKey().base64Text()},
                                        {"endpoint", names_.endpointHost() + ":" + std::to_string(kTunnelPort)}}));
}

HttpResponse DemoSite::location(const HttpRequest& req) const {
    Lang lang = langOf(req);
    return HttpResponse::ok(std::string(kJson),
                            jsonObject({{"location", lang == Lang::zh ? "演示节点 (127.0.0.1)" : "Demo node (127.0.0.1)"}}));
}

HttpResponse DemoSite::deviceReport(const HttpRequest& req) const {
    auto report = parseDeviceReport(req.body);
    if (!report) return withStatus(400, std::string(kJson), jsonObject({{"result", "malformed report"}}));
    // The signature is checked over the report text with the shared device-report secret. A
    // malformed body gets 400, and a bad signature gets 401.
    if (!site::deviceReportSignatureMatches(report->report, secrets_.deviceReportSecret, report->sig))
        return withStatus(401, std::string(kJson), jsonObject({{"result", "bad signature"}}));
    return HttpResponse::ok(std::string(kJson), jsonObject({{"result", "ok"}}));
}

}  // namespace quilvex::demo

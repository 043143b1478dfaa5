#pragma once
// The demo service's web site: login, the pages of the navigation bar with the page
// functions the client calls, the connect button's tunnel values, a cookie page, both kinds
// of redirect and the device report endpoint. Served over TLS by a TlsFront.
#include "DemoState.h"
#include "LoginCookies.h"
#include "network/http/HttpRouter.h"
#include "platform/Clock.h"

#include <atomic>
#include <memory>

namespace quilvex::demo {

class DemoSite {
public:
    DemoSite(DemoNames names, DemoSecrets secrets, DemoControls& controls, std::shared_ptr<Clock> clock);

    // The routes; handlers are thread-safe and refer to this site, which must outlive them.
    HttpRouter router() const;

    const LoginCookies& loginCookies() const { return cookies_; }

private:
    HttpResponse home(const HttpRequest& req) const;
    HttpResponse loginForm(const HttpRequest& req) const;
    HttpResponse login(const HttpRequest& req) const;
    HttpResponse logout(const HttpRequest& req) const;
    HttpResponse page(const HttpRequest& req) const;
    HttpResponse cookiePage(const HttpRequest& req) const;
    HttpResponse redirect(const HttpRequest& req) const;
    HttpResponse jsonRedirect(const HttpRequest& req) const;
    HttpResponse tunnelValues(const HttpRequest& req) const;
    HttpResponse location(const HttpRequest& req) const;
    HttpResponse deviceReport(const HttpRequest& req) const;

    std::optional<std::string> user(const HttpRequest& req) const;
    // The Host header (with a port when it has one), for links back to this site.
    std::string authorityOf(const HttpRequest& req) const;
    // The Host header's name alone.
    std::string hostOf(const HttpRequest& req) const;

    DemoNames names_;
    DemoSecrets secrets_;
    DemoControls& controls_;
    std::shared_ptr<Clock> clock_;
    LoginCookies cookies_;
    mutable std::atomic<unsigned> nextAddress_{0};  // the client key slot handed out next
};

}  // namespace quilvex::demo

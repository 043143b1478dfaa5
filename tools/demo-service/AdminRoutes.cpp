/*
 * Builds the admin router. A GET page shows the state line and how to use the routes. POST
 * handlers change fault modes or the published alias host, or publish a newer apt package. The apt
 * repository's file routes are added last. Every handler holds the service by reference and
 * answers in plain text, ending with the new state line when it succeeds.
 */
#include "AdminRoutes.h"

#include "AptRepository.h"
#include "DemoService.h"
#include "Documents.h"

namespace quilvex::demo {

namespace {

// One line: the fault text, which alias host is published, and the apt version published last, or
// "none" when nothing is recorded.
std::string state(DemoService& s) {
    auto apt = s.apt().publishedVersion();
    return s.faults() + " alias=" + (s.controls().publishAlternateHost ? "alternate" : "primary") +
           " apt=" + (apt.empty() ? "none" : apt) + "\n";
}

// Starts from the 200 text response and overwrites the status, so error answers keep the same
// content type.
HttpResponse text(unsigned status, std::string body) {
    HttpResponse r = HttpResponse::ok("text/plain; charset=utf-8", std::move(body));
    r.status = status;
    return r;
}

}  // namespace

HttpRouter adminRoutes(DemoService& service) {
    HttpRouter r;
    r.add("GET", "/admin", [&service](const HttpRequest&) {
        return text(200, state(service) +
                             "POST /admin/fault?site=serve|refuse|stall|cf1016&doh=serve|refuse|stall"
                             "&services=serve|refuse|stall\nPOST /admin/alias?host=primary|alternate\n"
                             "POST /admin/apt/publish   publishes the package at the next version (the bundle's "
                             "own first)\n");
    });
    // Pairs are applied in order, and the first unknown key or mode answers 400. Pairs before it
    // stay applied: "site=refuse&doh=bogus" sets the site fault, then fails on doh.
    r.add("POST", "/admin/fault", [&service](const HttpRequest& req) {
        auto form = parseForm(req.query);
        if (!form || form->empty()) return text(400, "give site=, doh= or services=\n");
        for (const auto& [key, mode] : *form) {
            auto target = faultTargetFromText(key);
            if (!target) return text(400, "unknown target " + key + "\n");
            if (!service.setFault(*target, mode)) return text(400, "unknown mode " + mode + " for " + key + "\n");
        }
        return text(200, state(service));
    });
    r.add("POST", "/admin/alias", [&service](const HttpRequest& req) {
        auto form = parseForm(req.query);
        std::string host = form ? (*form)["host"] : "";
        if (host != "primary" && host != "alternate") return text(400, "host=primary or host=alternate\n");
        service.controls().publishAlternateHost = host == "alternate";
        return text(200, state(service));
    });
    r.add("POST", "/admin/apt/publish", [&service](const HttpRequest&) {
        auto outcome = service.apt().publishNewer(service.endpoints().deploymentFile);
        return text(outcome.ok ? 200 : 500, (outcome.ok ? "published " : "") + outcome.text + "\n");
    });
    service.apt().addRoutes(r);
    return r;
}

}  // namespace quilvex::demo

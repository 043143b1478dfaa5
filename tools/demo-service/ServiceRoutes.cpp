/*
 * Builds the HTTP routes for the config API, the installer files and DNS-over-HTTPS. Each handler
 * captures what it needs. The controls are held by reference, so they must outlive the router,
 * while names, folder, file list and zone are copied into the handlers.
 */
#include "ServiceRoutes.h"

#include "Documents.h"
#include "platform/Files.h"
#include "web/site/ServiceSite.h"

#include <algorithm>

namespace quilvex::demo {

HttpRouter configAndDistributionRoutes(const DemoNames& names, const DemoControls& controls,
                                       std::filesystem::path folder, std::vector<std::string> files) {
    HttpRouter r;
    // The switch is read on each request, so flipping it changes the next answer without a
    // restart.
    r.add("GET", std::string(site::kConfigApiPath), [&controls, names](const HttpRequest&) {
        std::string host = controls.publishAlternateHost ? names.alternateHost() : names.serviceHost();
        return HttpResponse::ok("application/json", hostConfigurationDocument(host));
    });
    r.add("GET", "/installers/macos/:file", [folder = std::move(folder), files = std::move(files)](const HttpRequest& req) {
        // Only the release's own files: the name is compared, never joined blindly to a path.
        const std::string* name = req.param("file");
        // Only names on the release's list are served, so a name like "../x" never reaches the
        // filesystem.
        if (!name || std::find(files.begin(), files.end(), *name) == files.end()) return HttpResponse::notFound();
        auto body = readFile(folder / *name);
        if (!body) return HttpResponse::notFound();
        bool zip = name->ends_with(".zip");
        return HttpResponse::ok(zip ? "application/zip" : "text/plain; charset=utf-8", std::move(*body));
    });
    return r;
}

HttpRouter dohRoutes(DohZone zone) {
    HttpRouter r;
    r.add("POST", "/dns-query", [zone = std::move(zone)](const HttpRequest& req) {
        // A POST body must be a raw DNS message. Any other content type gets status 415.
        if (req.header("Content-Type").value_or("") != "application/dns-message") {
            HttpResponse e = HttpResponse::badRequest();
            e.status = 415;
            return e;
        }
        auto answer = answerQuery(std::vector<std::uint8_t>(req.body.begin(), req.body.end()), zone);
        // A message that answerQuery rejects, such as one with no question or with a compressed
        // name, gets status 400.
        if (!answer) return HttpResponse::badRequest();
        return HttpResponse::ok("application/dns-message", std::string(answer->begin(), answer->end()));
    });
    return r;
}

}  // namespace quilvex::demo

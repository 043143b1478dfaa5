/*
 * Turns deployment values into the web front end's settings and builds its two URL sessions: one
 * for page requests to the local proxy, and a general one that also trusts the deployment's extra
 * CA files.
 */
#include "web/WebEnvironment.h"

#include "web/site/ServiceSite.h"

namespace quilvex {

WebSettings WebSettings::fromDeployment(const Deployment& d) {
    WebSettings s;
    s.publicHomePage = d.publicHomePage;
    s.developmentHost = d.developmentHost;
    s.configApiURL = "https://" + d.configApiServer + std::string(site::kConfigApiPath);
    s.captivePortalURL = d.captivePortalURL;
    s.resolutionDomain = d.resolverProbeDomain;
    s.deviceReportSecret = d.deviceReportSecret;
    s.serviceHostPatterns = {d.serviceHost};
    // The built-in service host comes first, then every allow-list entry in order; duplicates are
    // kept.
    s.serviceHostPatterns.insert(s.serviceHostPatterns.end(), d.proxyAllowList.begin(), d.proxyAllowList.end());
    return s;
}

std::shared_ptr<UrlSession> makePageSession() {
    UrlSessionSettings s;
    s.timeoutForRequest = std::chrono::seconds(30);
    s.additionalHeaders = {{"Accept-Encoding", "identity"}};
    // Page requests ignore any proxy named in the process environment.
    s.useEnvironmentProxy = false;
    return std::make_shared<UrlSession>(std::move(s));
}

std::shared_ptr<UrlSession> makeSharedSession(const Deployment& d) {
    UrlSessionSettings s;
    // The deployment's extra trust anchors (a test or demo service on loopback).
    s.extraCAFiles = d.originCAFiles;
    return std::make_shared<UrlSession>(std::move(s));
}

}  // namespace quilvex

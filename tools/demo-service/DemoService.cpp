/*
 * Starts and wires the demo service: trust material, a signed release, and plain HTTP servers on
 * loopback, each reached through a TLS front sharing one server certificate, plus a DoH server
 * whose zone may point at a tunnel peer, and a plain HTTP admin server. start fills Endpoints from
 * the ports actually bound, then writes the deployment file the client reads and, when asked,
 * republishes the apt package that embeds it. The TLS fronts also carry the fault switches that
 * setFault and faults set and read, together with the site's origin-DNS flag in DemoControls. stop
 * is idempotent and also runs from the destructor.
 */
#include "DemoService.h"

#include "AdminRoutes.h"
#include "AptRepository.h"
#include "DemoPeer.h"
#include "DemoPki.h"
#include "DemoSite.h"
#include "Distribution.h"
#include "Documents.h"
#include "ServiceRoutes.h"
#include "network/http/HttpServer.h"
#include "platform/Files.h"

#include <mutex>
#include <stdexcept>

namespace quilvex::demo {
namespace fs = std::filesystem;

// Accepts only the three lowercase names; anything else, including an empty string, gives nullopt.
std::optional<FaultTarget> faultTargetFromText(std::string_view text) {
    if (text == "site") return FaultTarget::site;
    if (text == "doh") return FaultTarget::doh;
    if (text == "services") return FaultTarget::services;
    return std::nullopt;
}

struct DemoService::Impl {
    DemoNames names;
    DemoControls controls;
    Endpoints endpoints;
    std::unique_ptr<DemoSite> site;
    // Plain HTTP servers on loopback behind the TLS fronts, and the admin server.
    std::unique_ptr<HttpServer> siteHttp, servicesHttp, dohHttp, adminHttp;
    std::unique_ptr<TlsFront> siteTls, servicesTls, dohTls;
    std::unique_ptr<DemoPeer> peer;
    std::unique_ptr<AptRepository> apt;
    std::once_flag stopped;

    // Maps a target to its TLS front. The final return is reached only for a value outside the
    // three enumerators.
    TlsFront& front(FaultTarget t) {
        switch (t) {
        case FaultTarget::site: return *siteTls;
        case FaultTarget::doh: return *dohTls;
        case FaultTarget::services: return *servicesTls;
        }
        return *siteTls;
    }
};

namespace {

std::unique_ptr<HttpServer> startHttp(HttpRouter router, unsigned threads, std::uint16_t port = 0) {
    HttpServer::Options o;
    o.threads = threads;
    o.port = port;
    // Request bodies are capped at 64 KiB.
    o.bodyLimit = 64 * 1024;
    auto server = std::make_unique<HttpServer>(std::move(router), o);
    if (auto err = server->start()) throw std::runtime_error("demo service: " + err->message);
    return server;
}

std::unique_ptr<TlsFront> startTls(const DemoPki& pki, const HttpServer& backend, std::uint16_t port) {
    auto front = std::make_unique<TlsFront>(pki.serverCert, pki.serverKey, backend.port());
    if (auto err = front->start(port)) throw std::runtime_error("demo service: " + err->message);
    return front;
}

}  // namespace

DemoService::DemoService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DemoService::~DemoService() { stop(); }

std::unique_ptr<DemoService> DemoService::start(const DemoOptions& options, std::shared_ptr<Clock> clock) {
    auto impl = std::make_unique<Impl>();
    auto& n = impl->names;
    auto& e = impl->endpoints;
    // The service object owns Impl before anything starts, so when a later step throws, its
    // destructor runs stop() on whichever servers and fronts were already created.
    std::unique_ptr<DemoService> service(new DemoService(std::move(impl)));
    Impl& s = *service->impl_;

    auto secrets = DemoSecrets::loadOrCreate(options.stateDir);
    auto pki = DemoPki::createOrReuse(options.stateDir / "pki",
                                      {n.serviceHost(), n.alternateHost(), n.configHost(), n.distHost()});
    // The release is signed with the update key, so the PKI must exist first.
    auto release = prepareDistribution(options.bundleDir, options.stateDir / "dist", pki.updateKey);

    s.site = std::make_unique<DemoSite>(n, secrets, s.controls, std::move(clock));
    s.siteHttp = startHttp(s.site->router(), 2);
    s.siteTls = std::make_unique<TlsFront>(pki.serverCert, pki.serverKey, s.siteHttp->port());
    // A failure to bind the requested site port, typically 443, is fatal only without the
    // fallback. Otherwise a new front on a system-chosen port replaces the failed one.
    if (auto err = s.siteTls->start(options.sitePort)) {
        if (!options.sitePortFallback) throw std::runtime_error("demo service: " + err->message);
        s.siteTls = startTls(pki, *s.siteHttp, 0);
    }
    s.servicesHttp = startHttp(configAndDistributionRoutes(n, s.controls, release.folder,
                                                           {"latest.info", "latest.info.sig", release.archiveName}),
                               1);
    s.servicesTls = startTls(pki, *s.servicesHttp, options.servicesPort);
    // The zone must be complete before dohRoutes copies or uses it, so the peer address is decided
    // first.
    DohZone zone;
    zone.domain = n.domain;
    if (options.tunnelPeerElsewhere) {
        zone.hosts.emplace_back(n.endpointName(), DemoPeer::kEndpointAddress);
        e.tunnelPeer = std::string(DemoPeer::kEndpointAddress) + ":" + std::to_string(kTunnelPort);
        // The peer takes the first host address in kTunnelNetwork, while DemoSite hands clients
        // slot+2, so the addresses never collide.
        e.tunnelAddress = std::string(kTunnelNetwork) + "1";
    } else if (options.tunnelPeer) {
        PeerOptions peer{options.quilvexctl, secrets.tunnelServerKey, secrets.tunnelClientKeys, n.domain,
                         n.endpointName()};
        // On failure the peer stays null, and the reason is left in tunnelPeerWhyNot.
        s.peer = DemoPeer::start(peer, e.tunnelPeerWhyNot);
        if (s.peer) {
            // The connect button's endpoint now names the peer.
            zone.hosts.emplace_back(n.endpointName(), s.peer->endpointAddress());
            e.tunnelPeer = s.peer->endpointAddress() + ":" + std::to_string(kTunnelPort);
            e.tunnelAddress = s.peer->tunnelAddress();
        }
    }
    s.dohHttp = startHttp(dohRoutes(zone), 1);
    s.dohTls = startTls(pki, *s.dohHttp, options.dohPort);
    s.apt = std::make_unique<AptRepository>(options.stateDir, options.bundleDir, options.aptScript, release.bundleVersion);
    // Two threads: the repository's files are served while a publication runs.
    s.adminHttp = startHttp(adminRoutes(*service), 2, options.adminPort);

    // Read from the servers themselves, so ports chosen by the system (requested as 0) are
    // reported correctly.
    e.sitePort = s.siteTls->port();
    e.servicesPort = s.servicesTls->port();
    e.dohPort = s.dohTls->port();
    e.adminPort = s.adminHttp->port();
    const std::string sitePortText = e.sitePort == 443 ? "" : ":" + std::to_string(e.sitePort);
    const std::string servicesPortText = ":" + std::to_string(e.servicesPort);
    e.siteURL = "https://" + n.serviceHost() + sitePortText + "/";
    e.configURL = "https://" + n.configHost() + servicesPortText + "/api/config";
    e.dohURL = "https://127.0.0.1:" + std::to_string(e.dohPort) + "/dns-query";
    const std::string distributionURL = "https://" + n.distHost() + servicesPortText + "/installers/macos";
    e.latestInfoURL = distributionURL + "/latest.info";
    e.adminURL = "http://127.0.0.1:" + std::to_string(e.adminPort) + "/admin";
    e.aptURL = "http://127.0.0.1:" + std::to_string(e.adminPort) + "/apt";
    e.caCert = pki.caCert;
    e.serverCert = pki.serverCert;
    e.passwordFile = options.stateDir / "demo-password";
    e.offeredVersion = release.version;

    DeploymentDocument doc;
    doc.strings = {{"serviceHost", n.serviceHost()},
                   {"configApiServer", n.configHost() + servicesPortText},
                   {"distributionURL", distributionURL},
                   {"dohURL", e.dohURL},
                   {"resolverProbeDomain", n.serviceHost()},
                   {"deviceReportSecret", secrets.deviceReportSecret},
                   {"updatePublicKey", pki.updatePublicKeyBase64},
                   {"aptRepositoryURL", e.aptURL}};
    // Proxy hosts, pinned and trusted certificate files, and direct-route ranges go to the client
    // as lists.
    doc.lists = {{"proxyAllowList", {"*." + n.domain}},
                 {"dohPinnedCertFiles", {pki.serverCert.string()}},
                 {"originCAFiles", {pki.caCert.string()}},
                 // A sample of ranges that bypass the tunnel when the page sets "CNIPFlag": the
                 // documentation networks, so nothing real is affected.
                 {"directRanges", {"198.51.100.0/24", "203.0.113.0/24", "2001:db8::/32"}}};
    doc.numbers = {{"originPort", e.sitePort}};
    e.deploymentFile = options.stateDir / "deployment.json";
    // It carries the device-report secret: readable by the user only.
    if (!writeFileAtomically(e.deploymentFile, deploymentJson(doc), 0600))
        throw std::runtime_error("demo service: cannot write " + e.deploymentFile.string());
    // The package names the repository's URL, which holds this run's admin port: a
    // publication at start makes it afresh.
    if (options.aptRepository) {
        // Republishes the version already published, or the bundle's version when nothing has been
        // published yet, so the package embeds this run's deployment file.
        auto published = s.apt->publish(s.apt->publishedVersion().empty() ? release.bundleVersion
                                                                            : s.apt->publishedVersion(),
                                        e.deploymentFile);
        if (!published.ok) throw std::runtime_error("demo service: apt repository: " + published.text);
    }
    e.aptVersion = s.apt->publishedVersion();
    return service;
}

const DemoService::Endpoints& DemoService::endpoints() const { return impl_->endpoints; }
const DemoNames& DemoService::names() const { return impl_->names; }
DemoControls& DemoService::controls() { return impl_->controls; }
AptRepository& DemoService::apt() { return *impl_->apt; }

bool DemoService::setFault(FaultTarget target, std::string_view mode) {
    // cf1016 applies to the site only. The front is set to serve, so connections reach DemoSite,
    // which then answers with the error page.
    if (mode == "cf1016") {
        if (target != FaultTarget::site) return false;
        impl_->siteTls->setMode(ConnectionMode::serve);
        impl_->controls.cdnOriginDnsError = true;
        return true;
    }
    auto connection = connectionModeFromText(mode);
    if (!connection) return false;
    // Any connection mode on the site also turns the cf1016 answer off, so the two never apply
    // together.
    if (target == FaultTarget::site) impl_->controls.cdnOriginDnsError = false;
    impl_->front(target).setMode(*connection);
    return true;
}

std::string DemoService::faults() const {
    auto mode = [&](FaultTarget t) { return std::string(connectionModeText(impl_->front(t).mode())); };
    // The origin-DNS flag takes precedence over the site front's mode in the report.
    std::string site = impl_->controls.cdnOriginDnsError ? "cf1016" : mode(FaultTarget::site);
    return "site=" + site + " doh=" + mode(FaultTarget::doh) + " services=" + mode(FaultTarget::services);
}

void DemoService::stop() {
    // call_once makes a second stop, such as the destructor after an explicit stop, do nothing.
    // Null members from a start that failed partway are skipped.
    std::call_once(impl_->stopped, [&s = *impl_] {
        // Fronts first, so no new request reaches a server that is going away.
        for (auto* front : {&s.siteTls, &s.servicesTls, &s.dohTls})
            if (*front) (*front)->stop();
        for (auto* server : {&s.adminHttp, &s.siteHttp, &s.servicesHttp, &s.dohHttp})
            if (*server) (*server)->stop();
        if (s.peer) s.peer->stop();
    });
}

}  // namespace quilvex::demo

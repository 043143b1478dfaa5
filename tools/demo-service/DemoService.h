#pragma once
// The whole demo service: trust material, the site, the configuration API with the
// distribution folder, the DoH endpoint and the admin URL, each on its own loopback port,
// and the deployment file that points the client at them.
#include "DemoState.h"
#include "TlsFront.h"
#include "platform/Clock.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::demo {

class AptRepository;

struct DemoOptions {
    std::filesystem::path stateDir;
    std::filesystem::path bundleDir;  // the built "quilvex.app"; the release is made from it
    // Ports on 127.0.0.1; 0: chosen by the system. The site wants 443, the port the client's
    // direct requests use; when that cannot be bound and `sitePortFallback` is set, the
    // system chooses one and the deployment file carries it.
    std::uint16_t sitePort = 443;
    bool sitePortFallback = true;
    std::uint16_t servicesPort = 0;
    std::uint16_t dohPort = 0;
    std::uint16_t adminPort = 0;
    // Runs the tunnel peer (DemoPeer) when the process has the right to; `quilvexctl` is the
    // program whose `tunnel serve` it runs.
    bool tunnelPeer = false;
    // The peer runs in a process of its own (`--tunnel-peer-only`, as root) from the same state
    // folder: the endpoint name resolves to it, and this process runs none.
    bool tunnelPeerElsewhere = false;
    std::filesystem::path quilvexctl;
    // The apt repository: publish-apt.sh, and whether to publish the bundle's package at start
    // (it takes a while, so only when asked).
    std::filesystem::path aptScript;
    bool aptRepository = false;
};

// A fault target: "site", "doh" or "services" (configuration API and distribution).
enum class FaultTarget { site, doh, services };
std::optional<FaultTarget> faultTargetFromText(std::string_view text);

class DemoService {
public:
    // Starts everything. Throws std::runtime_error with a readable message when a part cannot
    // start; what was started is stopped again.
    static std::unique_ptr<DemoService> start(const DemoOptions& options, std::shared_ptr<Clock> clock);
    ~DemoService();  // stops

    struct Endpoints {
        std::filesystem::path deploymentFile;
        std::string siteURL, configURL, dohURL, latestInfoURL, adminURL;
        std::uint16_t sitePort = 0, servicesPort = 0, dohPort = 0, adminPort = 0;
        std::filesystem::path caCert, serverCert, passwordFile;
        std::string offeredVersion;
        std::string aptURL;      // the apt repository (plain HTTP on the admin port)
        std::string aptVersion;  // the bundle version its package has, or empty before a publication
        std::string tunnelPeer;        // "ADDRESS:PORT" of the running peer, or empty
        std::string tunnelAddress;     // the peer's address inside the tunnel, or empty
        std::string tunnelPeerWhyNot;  // why no peer runs (when one was asked for)
    };
    const Endpoints& endpoints() const;
    const DemoNames& names() const;
    DemoControls& controls();
    AptRepository& apt();

    // "serve", "refuse", "stall" for any target; "cf1016" for the site only (an answer, not a
    // connection fault: the primary host answers the CDN's origin DNS error page). Returns
    // false for a combination that does not exist.
    bool setFault(FaultTarget target, std::string_view mode);
    // The current faults as "site=serve doh=serve services=serve".
    std::string faults() const;

    void stop();

    struct Impl;

private:
    explicit DemoService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quilvex::demo

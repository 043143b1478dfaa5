#pragma once
// Deployment values: host names, URLs, trust anchors and secrets that differ between a
// production build and a test or demo setup. Built-in defaults live in Deployment.cpp only;
// a JSON deployment file (--deployment FILE or $QUILVEX_DEPLOYMENT) overrides any of them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

struct Deployment {
    // The service web site's built-in host (the first `currentServiceHost`).
    std::string serviceHost;
    // HTTPS port of the service host and the other hosts the local proxy reaches.
    unsigned short originPort = 443;
    // Further hosts the local proxy may reach (payment providers and the like); "*." wildcards.
    std::vector<std::string> proxyAllowList;
    // Service host discovery: the configuration API's server (GET https://<it>/api/config).
    std::string configApiServer;
    // Self-update: the distribution server's base URL ("latest.info" and archives below it).
    std::string distributionURL;
    // Self-update: plain http is refused for the distribution server unless this is set.
    bool distributionAllowHttp = false;
    // Self-update: Base64 of a raw 32-byte Ed25519 public key, built in at build time. When
    // set, "latest.info" must come with a valid "latest.info.sig" and carry its size and
    // expiry; empty: no release is installed unless `allowUnsignedUpdates`.
    std::string updatePublicKey;
    // Self-update without a release key, the archive digest alone deciding. For tests only;
    // never a built-in value.
    bool allowUnsignedUpdates = false;
    // The signed apt repository of our packages (a package install's updates): the URL its
    // package's apt source names. The package installs that source only when it is built with
    // the repository's public key (packaging/make-deb.sh).
    std::string aptRepositoryURL;
    // DNS-over-HTTPS endpoint (RFC 8484); the host part is an IP address.
    std::string dohURL;
    // Domain whose address the resolver keeps fresh (`cachedIP`).
    std::string resolverProbeDomain;
    // DoH server trust: PEM files of pinned certificates (the certificate pool). Empty: the
    // system trust store, verified against the server's IP address.
    std::vector<std::string> dohPinnedCertFiles;
    // Extra trust anchors (PEM) for the proxy's origin connections, added to the system store.
    std::vector<std::string> originCAFiles;
    // Shared secret of the device report and request signatures.
    std::string deviceReportSecret;
    // The service's public home page (https), opened in the browser for the bare root URL.
    std::string publicHomePage;
    // The maker's development site: proxy errors there start no host discovery.
    std::string developmentHost;
    // The platform vendor's captive-portal probe (https), which answers 200 with its success
    // page when the internet is reachable.
    std::string captivePortalURL;
    // Address ranges ("ADDRESS/LEN") that bypass the tunnel while the app-group default
    // "CNIPFlag" is set; empty by default.
    std::vector<std::string> directRanges;

    // The built-in values.
    static Deployment builtIn();
    // Built-in values overridden by the keys present in the JSON file. Throws
    // std::runtime_error with a readable message for an unreadable or malformed file.
    static Deployment fromFile(const std::filesystem::path& file);
    // --deployment FILE from the arguments, else $QUILVEX_DEPLOYMENT, else built-in.
    static Deployment fromArgsAndEnvironment(int argc, char** argv);
};

}  // namespace quilvex

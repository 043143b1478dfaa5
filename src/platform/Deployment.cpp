/*
 * Builds the deployment settings: built-in values, optionally overridden by a JSON object file.
 * The file is named by --deployment on the command line, or else by the QUILVEX_DEPLOYMENT
 * variable. Keys the file omits keep their built-in values, and unknown keys are ignored. Any key
 * of the wrong type, an out-of-range port or a directRanges entry that is not an address range
 * throws std::runtime_error, so a bad file stops startup rather than being partly applied.
 */
#include "platform/Deployment.h"

#include "platform/Files.h"
#include "platform/TunnelNetwork.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quilvex {
namespace json = boost::json;

Deployment Deployment::builtIn() {
    // Fields not assigned here keep the initial values the struct declares, for example the port,
    // the boolean flags and directRanges.
    Deployment d;
    d.serviceHost = "www.quilvex.example";
    d.proxyAllowList = {"*.quilvex.example", "*.paypal.example", "*.stripe.example"};
    d.configApiServer = "config.quilvex.example";
    d.distributionURL = "https://dist.quilvex.example/macos";
    d.updatePublicKey = QUILVEX_UPDATE_PUBLIC_KEY;
    d.aptRepositoryURL = "https://dist.quilvex.example/apt";
    d.dohURL = "https://1.1.1.1/dns-query";
    d.resolverProbeDomain = "www.quilvex.example";
    d.deviceReportSecret = "qlvx-device-report-v1";
    d.publicHomePage = "https://quilvex.example/";
    d.developmentHost = "dev.quilvex.example";
    // Public infrastructure like the DoH server: the probe must reach the real internet.
    d.captivePortalURL = "https://captive.apple.com/hotspot-detect.html";
    return d;
}

namespace {

void readString(const json::object& o, const char* key, std::string& out) {
    // An absent key leaves the current value alone; a present key of another type throws rather
    // than being skipped.
    if (auto* v = o.if_contains(key)) {
        if (!v->is_string()) throw std::runtime_error(std::string("deployment: ") + key + " must be a string");
        out = std::string(v->as_string());
    }
}

void readBool(const json::object& o, const char* key, bool& out) {
    if (auto* v = o.if_contains(key)) {
        if (!v->is_bool()) throw std::runtime_error(std::string("deployment: ") + key + " must be true or false");
        out = v->as_bool();
    }
}

// A present list replaces the whole current list instead of appending to it; an empty array clears
// it.
void readList(const json::object& o, const char* key, std::vector<std::string>& out) {
    if (auto* v = o.if_contains(key)) {
        if (!v->is_array()) throw std::runtime_error(std::string("deployment: ") + key + " must be a list");
        out.clear();
        for (const auto& e : v->as_array()) {
            if (!e.is_string()) throw std::runtime_error(std::string("deployment: ") + key + " must hold strings");
            out.emplace_back(e.as_string());
        }
    }
}

void readPort(const json::object& o, const char* key, unsigned short& out) {
    if (auto* v = o.if_contains(key)) {
        // Only JSON integers from 1 to 65535 pass; 0, 70000, 443.5 or "443" all throw.
        if (!v->is_int64() || v->as_int64() < 1 || v->as_int64() > 65535)
            throw std::runtime_error(std::string("deployment: ") + key + " must be a port number (1-65535)");
        out = static_cast<unsigned short>(v->as_int64());
    }
}

}  // namespace

Deployment Deployment::fromFile(const std::filesystem::path& file) {
    auto text = readFile(file);
    if (!text) throw std::runtime_error("deployment: cannot read " + file.string());
    boost::system::error_code ec;
    json::value doc = json::parse(*text, ec);
    if (ec || !doc.is_object()) throw std::runtime_error("deployment: " + file.string() + " is not a JSON object");
    const auto& o = doc.as_object();
    // Starting from builtIn means the file only overrides the keys it names.
    Deployment d = builtIn();
    readString(o, "serviceHost", d.serviceHost);
    readPort(o, "originPort", d.originPort);
    readList(o, "proxyAllowList", d.proxyAllowList);
    readString(o, "configApiServer", d.configApiServer);
    readString(o, "distributionURL", d.distributionURL);
    readBool(o, "distributionAllowHttp", d.distributionAllowHttp);
    readString(o, "updatePublicKey", d.updatePublicKey);
    readBool(o, "allowUnsignedUpdates", d.allowUnsignedUpdates);
    readString(o, "aptRepositoryURL", d.aptRepositoryURL);
    readString(o, "dohURL", d.dohURL);
    readString(o, "resolverProbeDomain", d.resolverProbeDomain);
    readList(o, "dohPinnedCertFiles", d.dohPinnedCertFiles);
    readList(o, "originCAFiles", d.originCAFiles);
    readString(o, "deviceReportSecret", d.deviceReportSecret);
    readString(o, "publicHomePage", d.publicHomePage);
    readString(o, "developmentHost", d.developmentHost);
    readString(o, "captivePortalURL", d.captivePortalURL);
    readList(o, "directRanges", d.directRanges);
    // Checked after reading: an entry that does not parse, or that IpPrefix reports as the default
    // route, throws.
    for (const auto& range : d.directRanges) {
        auto prefix = IpPrefix::parse(range);
        if (!prefix || prefix->isDefaultRoute())
            throw std::runtime_error("deployment: directRanges holds " + range + ", not an address range");
    }
    return d;
}

Deployment Deployment::fromArgsAndEnvironment(int argc, char** argv) {
    // The flag must have a following value, so a trailing "--deployment" is ignored. The first
    // occurrence wins, and the command line wins over the environment.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--deployment") == 0) return fromFile(argv[i + 1]);
    }
    // An empty variable counts as unset and falls back to the built-in settings.
    if (const char* env = std::getenv("QUILVEX_DEPLOYMENT"); env && *env) return fromFile(env);
    return builtIn();
}

}  // namespace quilvex

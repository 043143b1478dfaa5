/*
 * Builds the signed device report, serializes it, and gathers the machine details line the report
 * carries. make signs the four reported fields through the site's shared signature function, and
 * json writes all five members as one object.
 */
#include "web/bridge/DeviceReport.h"

#include "platform/Files.h"
#include "web/site/DeviceReport.h"

#include <boost/json.hpp>
#include <sys/utsname.h>

#include <cstdio>

namespace quilvex {

DeviceReport DeviceReport::make(std::string devUUID, std::int64_t ts, std::string appVersion, std::string details,
                                 const std::string& secret) {
    DeviceReport r{std::move(devUUID), ts, std::move(appVersion), std::move(details), {}};
    // The service checks it with the same function.
    r.sig = site::deviceReportSignature({r.devUUID, r.ts, r.appVersion, r.details}, secret);
    return r;
}

std::string DeviceReport::json() const {
    boost::json::object o;
    o["devUUID"] = devUUID;
    o["ts"] = ts;
    o["appVersion"] = appVersion;
    o["details"] = details;
    o["sig"] = sig;
    return boost::json::serialize(o);
}

namespace {

std::string firstLine(std::string text) {
    auto end = text.find_first_of("\r\n");
    // The text ends at the first line break, then at the first NUL: "Board A\n" gives "Board A".
    if (end != std::string::npos) text.resize(end);
    auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

std::string hardwareModel() {
    // The DMI product name is tried before the device-tree model; an unreadable or blank file
    // moves on to the next.
    for (const char* file : {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
        if (auto text = readFile(file)) {
            auto line = firstLine(*text);
            if (!line.empty()) return line;
        }
    }
    return "unknown";
}

std::string systemVersion() {
    utsname u{};
    if (::uname(&u) != 0) return "0.0.0";
    unsigned major = 0, minor = 0, patch = 0;
    // Fields sscanf cannot read stay 0: release "6.1-rc2" gives "6.1.0".
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

std::string deviceReportDetails() { return "Model: " + hardwareModel() + "; macOS version: " + systemVersion(); }

}  // namespace quilvex

#pragma once
// The device report's signature, computed the same way by the client that sends the report
// and by the service that checks it.
#include <cstdint>
#include <string>
#include <string_view>

namespace quilvex::site {

struct DeviceReport {
    std::string devUUID;
    std::int64_t ts = 0;  // seconds since 1970
    std::string appVersion;
    std::string details;
};

// SHA-256 of devUUID ":" ts ":" appVersion ":" details followed directly by the shared
// secret, as 64 lower-case hexadecimal digits.
std::string deviceReportSignature(const DeviceReport& report, std::string_view secret);

// Whether `sig` is the report's signature; compares in constant time.
bool deviceReportSignatureMatches(const DeviceReport& report, std::string_view secret, std::string_view sig);

}  // namespace quilvex::site

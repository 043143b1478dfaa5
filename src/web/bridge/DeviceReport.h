#pragma once
// The device report the client sends to the service ("/wp-json/device/updater"): device id,
// time stamp, version and machine details, signed with the deployment's shared secret.
#include <cstdint>
#include <string>

namespace quilvex {

inline constexpr const char* kUnknownReportVersion = "9999.0.0";

struct DeviceReport {
    std::string devUUID;
    std::int64_t ts = 0;
    std::string appVersion;
    std::string details;
    std::string sig;

    // sig = SHA-256 hex of devUUID ":" ts ":" appVersion ":" details, followed directly by the
    // secret.
    static DeviceReport make(std::string devUUID, std::int64_t ts, std::string appVersion, std::string details,
                             const std::string& secret);
    // The JSON object with the five members.
    std::string json() const;
};

// "Model: <model>; macOS version: <major.minor.patch>" for this machine: the hardware model
// from the firmware tables and the kernel's version in place of the system version. The wording
// is the one the service reads.
std::string deviceReportDetails();

}  // namespace quilvex

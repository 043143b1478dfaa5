/*
 * Builds and checks a hex SHA-256 signature over a device report's fields joined with ':' and
 * followed directly by the secret.
 */
#include "web/site/DeviceReport.h"

#include "platform/Digest.h"

#include <openssl/crypto.h>

namespace quilvex::site {

std::string deviceReportSignature(const DeviceReport& report, std::string_view secret) {
    std::string text = report.devUUID;
    text += ':';
    text += std::to_string(report.ts);
    text += ':';
    text += report.appVersion;
    text += ':';
    text += report.details;
    text += secret;
    return sha256Hex(text);
}

bool deviceReportSignatureMatches(const DeviceReport& report, std::string_view secret, std::string_view sig) {
    std::string expected = deviceReportSignature(report, secret);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. Comparing the sizes first keeps
    // it from reading past the shorter string.
    return sig.size() == expected.size() && CRYPTO_memcmp(sig.data(), expected.data(), sig.size()) == 0;
}

}  // namespace quilvex::site

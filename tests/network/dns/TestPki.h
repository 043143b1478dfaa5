#pragma once
// Certificates made at test time with the openssl tool: a test CA, a server certificate
// for 127.0.0.1 from it, one for 127.0.0.2 from it, a self-signed one for 127.0.0.1 and a
// second CA that signed nothing here.
#include <filesystem>
#include <string>

namespace quilvex::testing {

struct TestPki {
    std::filesystem::path caCert, otherCaCert;
    std::filesystem::path serverCert, serverKey;              // IP:127.0.0.1, from the CA
    std::filesystem::path wrongNameCert, wrongNameKey;        // IP:127.0.0.2, from the CA
    std::filesystem::path selfSignedCert, selfSignedKey;      // IP:127.0.0.1, no CA

    // Writes everything into `dir`. Throws std::runtime_error when openssl fails.
    static TestPki create(const std::filesystem::path& dir);
};

// A port that was free a moment ago on 127.0.0.1 (bound to port 0 and closed again), for
// servers that cannot report the port they bound.
std::uint16_t freeUdpAndTcpPort();

}  // namespace quilvex::testing

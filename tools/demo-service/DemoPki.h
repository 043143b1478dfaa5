#pragma once
// The demo service's trust material, made on first start and reused from its state folder:
// a test CA, one server certificate for all its host names and 127.0.0.1, and the Ed25519
// key that signs "latest.info".
#include <filesystem>
#include <string>
#include <vector>

namespace quilvex::demo {

struct DemoPki {
    std::filesystem::path caCert;      // PEM; the client's origin trust anchor
    std::filesystem::path serverCert;  // PEM; also the DoH server's pinned certificate
    std::filesystem::path serverKey;   // PEM, 0600
    std::filesystem::path updateKey;   // Ed25519 private key, PEM, 0600
    std::string updatePublicKeyBase64; // the raw 32-byte public key in Base64

    // Makes what is missing in `dir` and reuses the rest. A server certificate that does not
    // cover every name in `dnsNames`, was not issued by the CA, or expires within a day is made
    // again. Throws std::runtime_error when OpenSSL or the file system fails.
    static DemoPki createOrReuse(const std::filesystem::path& dir, const std::vector<std::string>& dnsNames);
};

// Base64 of the Ed25519 signature over `data` with the PEM private key in `keyFile`.
// Throws std::runtime_error when the key cannot be read.
std::string signEd25519Base64(const std::filesystem::path& keyFile, std::string_view data);

}  // namespace quilvex::demo

/*
 * Hashes a byte string with OpenSSL's one-shot SHA-256 and writes the digest as lower-case
 * hexadecimal, two digits per byte.
 */
#include "web/Digest.h"

#include <openssl/evp.h>

#include <array>

namespace quilvex {

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first, so byte 0xa5 gives "a5".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

}  // namespace quilvex

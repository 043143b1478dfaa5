/*
 * Hashes bytes with OpenSSL's one-shot SHA-256 and HMAC calls into a maximum-size buffer. It then
 * turns only the `len` bytes actually filled (32 for SHA-256, so 64 digits) into text through
 * lowerHex.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace quilvex {

std::string lowerHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first, then the low one: 0xa7 gives digits[10] then digits[7],
        // "a7".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return lowerHex(digest.data(), len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac.data(), &len);
    return lowerHex(mac.data(), len);
}

}  // namespace quilvex

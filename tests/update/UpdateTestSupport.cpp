/*
 * Ed25519 keys, signatures and SHA-256 digests for the update tests, built with OpenSSL. generate
 * makes a fresh pair and keeps the public key as base64 and the raw private key bytes in
 * privateKeyDer. sign rebuilds the key from those bytes, so it works on any pair that came from
 * generate. sha256HexForTest yields the lowercase hex form that "latest.info" and the digest
 * checks compare against.
 */
#include "UpdateTestSupport.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace quilvex::testing {

namespace {
// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL. For
// example, 32 bytes need 4*11+1 = 45 bytes and yield 44 characters, and the 64-byte signature
// yields 88. The resize drops the NUL.
std::string base64(const unsigned char* p, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}
}  // namespace

Ed25519Pair Ed25519Pair::generate() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // A failure at any step throws, so a test never gets an empty pair.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("keygen");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    unsigned char pub[32];
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
    unsigned char priv[32];
    std::size_t privLen = sizeof priv;
    EVP_PKEY_get_raw_private_key(key.get(), priv, &privLen);
    return {base64(pub, len), std::string(reinterpret_cast<char*>(priv), privLen)};
}

// Ed25519 takes no separate digest, so the init call passes a null one and a single DigestSign
// call covers the whole message.
std::string Ed25519Pair::sign(const std::string& message) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(privateKeyDer.data()), privateKeyDer.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("sign");
    return base64(sig, len);
}

}  // namespace quilvex::testing

namespace quilvex::testing {
std::string sha256HexForTest(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two lowercase digits, high nibble first, so 0xa5 becomes "a5" and a
    // 32-byte digest becomes 64 characters.
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}
}  // namespace quilvex::testing

/*
 * Checks release material with OpenSSL's EVP interface. A file's SHA-256 is hashed in chunks and
 * compared as lower-case hexadecimal. Base64 is decoded strictly, and an Ed25519 signature is
 * verified over the raw message. verifyEd25519 depends on decodeBase64 for both the key and the
 * signature.
 */
#include "update/UpdateVerification.h"

#include "platform/Digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

namespace quilvex {

std::optional<std::string> sha256HexOfFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buf[64 * 1024];
    // The final short read fails read() but leaves gcount() > 0, so that tail is still hashed
    // before the eof break. An empty file hashes nothing and yields the digest of empty input.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1) return std::nullopt;
        if (in.eof()) break;
    }
    // bad() separates a read error from a normal end of file.
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
    return lowerHex(digest, len);
}

bool verifySHA256(const std::filesystem::path& file, const std::string& expected) {
    auto actual = sha256HexOfFile(file);
    return actual && *actual == expected;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // A 32-byte key encodes to 44 characters and a 64-byte signature to 88, both multiples of 4.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // '=' is accepted only as the last character, or as the second-to-last when the last is
        // '=' too. So "ab=c" is refused.
        bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
        if (!alpha && !pad) return std::nullopt;
    }
    // EVP_DecodeBlock writes 3 bytes per 4 characters and counts padding as zero bytes. A
    // 44-character key with one '=' decodes to 33 bytes and is trimmed to 32.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t padding = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

bool verifyEd25519(std::string_view message, std::string_view signatureBase64, std::string_view publicKeyBase64) {
    // Only spaces, tabs, CR and LF around the text are removed. White space inside still fails
    // decodeBase64.
    auto strip = [](std::string_view s) {
        while (!s.empty() && std::string_view(" \t\r\n").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
        while (!s.empty() && std::string_view(" \t\r\n").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
        return s;
    };
    auto key = decodeBase64(strip(publicKeyBase64));
    auto sig = decodeBase64(strip(signatureBase64));
    if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, hence the null digest type, and it is verified in one call
    // over the whole message.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace quilvex

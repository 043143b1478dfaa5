/*
 * Derives a stable device id from machine files and uses it to seal a stored server alias. devUUID
 * takes the DMI product UUID or, failing that, a UUID derived from the machine id with
 * HMAC-SHA-256, appends "-MAC", and otherwise returns kDeviceIdFallback. The alias key is the
 * first 16 bytes of the SHA-1 of that id. sealAlias encrypts with AES-128-GCM under a random
 * 12-byte nonce and stores nonce, ciphertext and tag as base64; openAlias reverses this with
 * strict base64 and UTF-8 checks. storeServerAlias and loadServerAlias keep the raw and the sealed
 * alias in the group defaults.
 */
#include "tunnel-config/device/DevUUIDManager.h"

#include "platform/Files.h"
#include "tunnel-config/keychain/Utf8.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quilvex {

namespace {

// Layout of a sealed alias before base64: the 12-byte nonce, a ciphertext as long as the alias,
// then the 16-byte tag; e.g. a 5-byte alias seals to 33 bytes, 44 base64 characters.
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr const char* kMacSuffix = "-MAC";

// Fixed 128-bit application id: the device id is HMAC-SHA-256(machine id, this), as systemd's
// sd_id128_get_machine_app_specific() derives it (`systemd-id128 machine-id --app-specific=`).
constexpr std::uint8_t kAppId[16] = {0xe9, 0x7d, 0x6f, 0xa6, 0xef, 0x8f, 0x4f, 0x84,
                                     0xa0, 0x8d, 0x8b, 0xe3, 0xd0, 0x06, 0x43, 0x88};

// Frees the OpenSSL context on every return path; ctx is null when allocation failed, which
// callers check before use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Strips spaces, tabs and line ends at both ends, such as the newline that ends a file read whole.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 32 hex digits of either case give 16 bytes, the first digit of each pair as the high
// nibble; any other length or character gives nothing.
std::optional<std::array<std::uint8_t, 16>> bytesFromHex32(std::string_view hex) {
    if (hex.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Upper-case 8-4-4-4-12 form, with dashes before bytes 4, 6, 8 and 10, giving 36 characters.
std::string uuidText(const std::array<std::uint8_t, 16>& b) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

bool uniform(const std::array<std::uint8_t, 16>& b, std::uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](std::uint8_t x) { return x == v; });
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Padded base64: each 3 bytes give 4 characters, and a trailing 1 or 2 bytes give 2 or 3
// characters plus '=' padding; e.g. "ab" (0x61 0x62) gives "YWI=".
std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64Alphabet[(v >> s) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out += {kBase64Alphabet[v >> 18 & 63], kBase64Alphabet[v >> 12 & 63], '=', '='};
    } else if (rest == 2) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += {kBase64Alphabet[v >> 18 & 63], kBase64Alphabet[v >> 12 & 63], kBase64Alphabet[v >> 6 & 63], '='};
    }
    return out;
}

// Rejects lengths not a multiple of 4, characters outside the alphabet, and '=' anywhere but the
// last one or two places of the last group, since only there is it read as padding. Empty text
// gives an empty string.
std::optional<std::string> decodeBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            int d;
            if (last && k >= 4 - pad) {
                d = 0;  // padding, checked above to sit only at the very end
            } else {
                d = base64Value(c);
                if (d < 0) return std::nullopt;
            }
            v = v << 6 | static_cast<std::uint32_t>(d);
        }
        // Each group gives 3 bytes, one fewer per padding '='; e.g. "YWI=" gives 0x61 0x62, while
        // "YWJ=" leaves a nonzero third byte (0x40) and is refused.
        out.push_back(static_cast<char>(v >> 16));
        if (!(last && pad == 2)) out.push_back(static_cast<char>(v >> 8 & 0xff));
        if (!(last && pad >= 1)) out.push_back(static_cast<char>(v & 0xff));
        // Bits that padding leaves unused must be zero, so each value has one encoding.
        if (last && pad == 1 && (v & 0xff) != 0) return std::nullopt;
        if (last && pad == 2 && (v & 0xffff) != 0) return std::nullopt;
    }
    return out;
}

// Delegates with a default-constructed Sources.
DevUUIDManager::DevUUIDManager(std::shared_ptr<Defaults> groupDefaults)
    : DevUUIDManager(std::move(groupDefaults), Sources{}) {}

DevUUIDManager::DevUUIDManager(std::shared_ptr<Defaults> groupDefaults, Sources sources)
    : defaults_(std::move(groupDefaults)), sources_(std::move(sources)) {}

// After trimming, accepts only the 36-character 8-4-4-4-12 form in either case and returns it in
// upper case; all-zero and all-0xFF values are rejected.
std::optional<std::string> DevUUIDManager::uuidFromDmiText(std::string_view text) {
    text = trim(text);
    if (text.size() != 36) return std::nullopt;
    std::string hex;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-')) return std::nullopt;
        if (!dash) hex.push_back(text[i]);
    }
    auto bytes = bytesFromHex32(hex);
    if (!bytes || uniform(*bytes, 0x00) || uniform(*bytes, 0xff)) return std::nullopt;
    return uuidText(*bytes);
}

// The machine id must be 32 hex digits and not all zero; a failed HMAC or a digest shorter than 16
// bytes gives nothing.
std::optional<std::string> DevUUIDManager::uuidFromMachineIdText(std::string_view text) {
    auto machine = bytesFromHex32(trim(text));
    if (!machine || uniform(*machine, 0x00)) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), machine->data(), static_cast<int>(machine->size()), kAppId, sizeof kAppId,
              digest, &length) ||
        length < 16)
        return std::nullopt;
    // The first 16 digest bytes become the UUID; e.g. a byte 6 of 0xAB becomes 0x4B and a byte 8
    // of 0xFF becomes 0xBF.
    std::array<std::uint8_t, 16> id{};
    std::memcpy(id.data(), digest, 16);
    // Marked as a random (version 4, RFC 4122 variant) UUID, as systemd does.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return uuidText(id);
}

// The DMI UUID is preferred; a missing, unreadable or rejected DMI file moves on to the machine
// id.
std::optional<std::string> DevUUIDManager::platformUUID() const {
    if (auto text = readFile(sources_.dmiProductUuid))
        if (auto uuid = uuidFromDmiText(*text)) return uuid;
    if (auto text = readFile(sources_.machineId))
        if (auto uuid = uuidFromMachineIdText(*text)) return uuid;
    return std::nullopt;
}

// Recomputed on each call, reading the files again; e.g. a usable DMI UUID gives that UUID
// followed by "-MAC".
std::string DevUUIDManager::devUUID() const {
    auto uuid = platformUUID();
    return uuid ? *uuid + kMacSuffix : kDeviceIdFallback;
}

// The key is the first 16 of SHA-1's 20 bytes over the id text, so any change in devUUID's result
// makes aliases sealed earlier fail to open.
std::array<std::uint8_t, 16> DevUUIDManager::aliasKey(const std::string& deviceId) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(deviceId.data()), deviceId.size(), digest);
    std::array<std::uint8_t, 16> key{};
    std::memcpy(key.data(), digest, key.size());
    return key;
}

// Returns nothing if random bytes, context setup or encryption fail. The nonce is written at the
// front of out and used as the IV, so opening needs only the key; an empty alias skips the update
// step and seals to nonce plus tag alone.
std::optional<std::string> DevUUIDManager::sealAlias(const std::string& alias, const std::string& deviceId) {
    const auto key = aliasKey(deviceId);
    std::vector<unsigned char> out(kNonceLength + alias.size() + kTagLength);
    if (RAND_bytes(out.data(), static_cast<int>(kNonceLength)) != 1) return std::nullopt;
    CipherCtx c;
    int n = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) != 1)
        return std::nullopt;
    // GCM adds no padding, so the ciphertext is as long as the alias and the tag goes right after
    // it at ct + alias.size().
    unsigned char* ct = out.data() + kNonceLength;
    if (!alias.empty() &&
        EVP_EncryptUpdate(c.ctx, ct, &n, reinterpret_cast<const unsigned char*>(alias.data()),
                          static_cast<int>(alias.size())) != 1)
        return std::nullopt;
    int tail = 0;
    if (EVP_EncryptFinal_ex(c.ctx, ct + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLength, ct + alias.size()) != 1)
        return std::nullopt;
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

// Bad base64 or non-UTF-8 plaintext gives decryptionFailed, fewer than 28 bytes gives
// incorrectParameterSize, and any failed OpenSSL step or tag mismatch gives authenticationFailed.
std::variant<std::string, CryptoError> DevUUIDManager::openAlias(const std::string& sealed,
                                                                 const std::string& deviceId) {
    auto combined = decodeBase64Strict(sealed);
    if (!combined) return CryptoError::decryptionFailed;
    if (combined->size() < kNonceLength + kTagLength) return CryptoError::incorrectParameterSize;
    const auto key = aliasKey(deviceId);
    const auto* bytes = reinterpret_cast<const unsigned char*>(combined->data());
    const std::size_t ctLength = combined->size() - kNonceLength - kTagLength;
    // The tag is copied out because it must be set on the context before the final step, which
    // checks it.
    std::vector<unsigned char> tag(bytes + kNonceLength + ctLength, bytes + combined->size());
    std::string plain(ctLength, '\0');
    CipherCtx c;
    int n = 0, tail = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes) != 1)
        return CryptoError::authenticationFailed;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (ctLength > 0 &&
        EVP_DecryptUpdate(c.ctx, out, &n, bytes + kNonceLength, static_cast<int>(ctLength)) != 1)
        return CryptoError::authenticationFailed;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, out + n, &tail) != 1)
        return CryptoError::authenticationFailed;
    // Reached only after the tag has verified.
    if (!isValidUtf8(plain)) return CryptoError::decryptionFailed;
    return plain;
}

// Without defaults nothing is stored; the raw alias is written even when sealing then fails.
void DevUUIDManager::storeServerAlias(const std::string& alias) const {
    if (!defaults_) return;
    defaults_->set(kRawServerAliasKey, alias);
    // A failed seal leaves the previous sealed value in place.
    if (auto sealed = sealAlias(alias, devUUID())) defaults_->set(kServerAliasKey, *sealed);
}

// Reads only the sealed value; a missing value, a key from a changed device id and any open error
// all give nothing alike.
std::optional<std::string> DevUUIDManager::loadServerAlias() const {
    if (!defaults_) return std::nullopt;
    auto sealed = defaults_->stringValue(kServerAliasKey);
    if (!sealed) return std::nullopt;
    auto opened = openAlias(*sealed, devUUID());
    if (auto* alias = std::get_if<std::string>(&opened)) return std::move(*alias);
    return std::nullopt;
}

}  // namespace quilvex

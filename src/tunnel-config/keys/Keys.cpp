#include "tunnel-config/keys/Keys.h"

#include "tunnel-config/keys/x25519.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace quilvex {

BaseKey::~BaseKey() { wipeBytes(raw_); }

void BaseKey::wipeBytes(Bytes& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string BaseKey::base64Text() const {
    char text[45] = {};
    key_encode_base64(text, raw_.data());
    std::string result(text, kKeyBase64Length);
    OPENSSL_cleanse(text, sizeof text);
    return result;
}

std::string BaseKey::hexText() const {
    char text[65] = {};
    key_encode_hex(text, raw_.data());
    std::string result(text, kKeyHexLength);
    OPENSSL_cleanse(text, sizeof text);
    return result;
}

bool operator==(const BaseKey& a, const BaseKey& b) {
    return key_equal_ct(a.raw_.data(), b.raw_.data());
}

std::size_t BaseKey::hash() const {
    // FNV-1a over the bytes: keys are uniformly random, any mixing does.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : raw_) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return static_cast<std::size_t>(h);
}

std::optional<BaseKey::Bytes> BaseKey::bytesFromRawValue(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kKeyLength) return std::nullopt;
    Bytes out;
    std::memcpy(out.data(), bytes.data(), kKeyLength);
    return out;
}

namespace {
// Copies text of the expected length into a zeroed NUL-terminated buffer. Text of another
// length, or with a NUL inside, is never a key: the routine would otherwise read it only up
// to its first NUL and take the rest for absent.
template <std::size_t N>
bool toCString(std::string_view text, char (&buffer)[N]) {
    if (text.size() != N - 1 || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[N - 1] = '\0';
    return true;
}
}  // namespace

// The text and the bytes are wiped on every path: the text may be a private key's.
std::optional<BaseKey::Bytes> BaseKey::bytesFromBase64(std::string_view text) {
    char buffer[kKeyBase64Length + 1] = {};
    std::optional<Bytes> out(std::in_place);
    const bool ok = toCString(text, buffer) && key_decode_base64(out->data(), buffer);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (!ok) {
        wipeBytes(*out);
        out.reset();
    }
    return out;
}

std::optional<BaseKey::Bytes> BaseKey::bytesFromHex(std::string_view text) {
    char buffer[kKeyHexLength + 1] = {};
    std::optional<Bytes> out(std::in_place);
    const bool ok = toCString(text, buffer) && key_decode_hex(out->data(), buffer);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (!ok) {
        wipeBytes(*out);
        out.reset();
    }
    return out;
}

PrivateKey PrivateKey::generate() {
    Bytes raw{};
    curve25519_generate_private_key(raw.data());
    PrivateKey key(raw);
    wipeBytes(raw);
    return key;
}

PublicKey PrivateKey::derivedPublicKey() const {
    Bytes raw{};
    curve25519_derive_public_key(raw.data(), rawValue().data());
    return PublicKey(raw);
}

}  // namespace quilvex

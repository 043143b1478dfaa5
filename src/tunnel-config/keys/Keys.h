#pragma once
// Keys of a tunnel configuration: 32 bytes each, written as 44 characters of Base64 or 64
// hexadecimal digits. A key object always holds exactly 32 bytes: the factories return no
// key for anything else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quilvex {

class BaseKey {
public:
    using Bytes = std::array<std::uint8_t, 32>;

    BaseKey(const BaseKey&) = default;
    BaseKey& operator=(const BaseKey&) = default;
    // Every copy wipes its bytes when it goes: a private key must not outlive its use in
    // freed memory or on the stack.
    ~BaseKey();

    const Bytes& rawValue() const { return raw_; }
    // 44 characters of standard Base64.
    std::string base64Text() const;
    // 64 lower-case hexadecimal digits.
    std::string hexText() const;

    // Constant-time comparison of the bytes; keys of different kinds with equal bytes are equal.
    friend bool operator==(const BaseKey& a, const BaseKey& b);

    // Hash of the raw bytes.
    std::size_t hash() const;

protected:
    explicit BaseKey(const Bytes& raw) : raw_(raw) {}

    static std::optional<Bytes> bytesFromRawValue(std::span<const std::uint8_t> bytes);
    static std::optional<Bytes> bytesFromBase64(std::string_view text);
    static std::optional<Bytes> bytesFromHex(std::string_view text);
    static void wipeBytes(Bytes& bytes);

private:
    Bytes raw_;
};

// The three kinds of key share their factories.
template <class Self>
class KeyOf : public BaseKey {
public:
    explicit KeyOf(const Bytes& raw) : BaseKey(raw) {}

    // No key unless `bytes` is exactly 32 bytes long.
    static std::optional<Self> fromRawValue(std::span<const std::uint8_t> bytes) {
        return make(bytesFromRawValue(bytes));
    }
    // No key unless `text` is the canonical 44-character Base64 form of 32 bytes.
    static std::optional<Self> fromBase64(std::string_view text) { return make(bytesFromBase64(text)); }
    // No key unless `text` is 64 hexadecimal digits (either case).
    static std::optional<Self> fromHex(std::string_view text) { return make(bytesFromHex(text)); }

private:
    static std::optional<Self> make(std::optional<Bytes> b) {
        if (!b) return std::nullopt;
        std::optional<Self> key(std::in_place, *b);
        wipeBytes(*b);
        return key;
    }
};

class PublicKey final : public KeyOf<PublicKey> {
public:
    using KeyOf::KeyOf;
};

class PreSharedKey final : public KeyOf<PreSharedKey> {
public:
    using KeyOf::KeyOf;
};

class PrivateKey final : public KeyOf<PrivateKey> {
public:
    using KeyOf::KeyOf;

    // A new key from the system's cryptographic random source, clamped for Curve25519.
    static PrivateKey generate();
    // The X25519 public key of this key.
    PublicKey derivedPublicKey() const;
};

}  // namespace quilvex

template <>
struct std::hash<quilvex::BaseKey> {
    std::size_t operator()(const quilvex::BaseKey& k) const noexcept { return k.hash(); }
};
template <>
struct std::hash<quilvex::PublicKey> : std::hash<quilvex::BaseKey> {};
template <>
struct std::hash<quilvex::PrivateKey> : std::hash<quilvex::BaseKey> {};
template <>
struct std::hash<quilvex::PreSharedKey> : std::hash<quilvex::BaseKey> {};

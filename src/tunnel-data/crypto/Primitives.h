#pragma once
// The protocol's primitives over OpenSSL 3: X25519, ChaCha20-Poly1305, XChaCha20-Poly1305,
// BLAKE2s (plain, keyed, HMAC) and the KDF built on them. Every function works on caller
// buffers and wipes its own temporaries. Failures are reported, never thrown: a failed tag or
// a refused DH result is ordinary bad input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace quilvex::tunnel::crypto {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;
inline constexpr std::size_t kTagSize = 16;

// Zeroes the bytes in a way the compiler cannot drop (OPENSSL_cleanse).
void wipe(void* p, std::size_t n);
template <class T>
void wipe(T& value) {
    wipe(&value, sizeof value);
}
// Constant-time equality (CRYPTO_memcmp).
bool equal(Bytes a, Bytes b);
bool isZero(const Key& k);

// An X25519 private key held inside OpenSSL, with its public key computed once: a key used
// for several DH operations (the static key, an ephemeral key) pays for that only once.
class X25519Key {
public:
    X25519Key() = default;
    X25519Key(const X25519Key&) = delete;
    X25519Key& operator=(const X25519Key&) = delete;
    X25519Key(X25519Key&& other) noexcept;
    X25519Key& operator=(X25519Key&& other) noexcept;
    ~X25519Key();

    // Takes a private key (clamped as X25519 clamps); false if OpenSSL refuses it.
    [[nodiscard]] bool set(const Key& privateKey);
    // The same for a key that lives as long as the process (the static key): its one copy is
    // kept in a page of its own, locked against swapping (mlock), left out of core dumps and
    // wiped when released, not inside OpenSSL; each DH makes OpenSSL's key from it and frees
    // it at once (one more scalar multiplication), then wipes the stack the operation used.
    [[nodiscard]] bool setLocked(const Key& privateKey);
    // Whether setLocked's page is locked (mlock can be refused under RLIMIT_MEMLOCK; the key is
    // then still kept apart and wiped).
    bool locked() const;
    bool valid() const { return pkey_ != nullptr || locked_ != nullptr; }
    const Key& publicKey() const { return public_; }
    // A copy of the private key, for the key-log test hook only.
    [[nodiscard]] bool privateKey(Key& out) const;
    // DH with a peer's public key; false (and `out` zeroed) when the result is all zero or the
    // key is refused.
    [[nodiscard]] bool dh(Key& out, const Key& peerPublic) const;
    void reset();

private:
    struct LockedPage;
    void* pkey_ = nullptr;  // EVP_PKEY
    LockedPage* locked_ = nullptr;
    Key public_{};
};

// X25519 with a one-off key (the RFC 7748 checks use it).
[[nodiscard]] bool dh(Key& out, const Key& privateKey, const Key& publicKey);
// Clamps 32 random bytes into a private key.
void clamp(Key& k);

// HASH: BLAKE2s-256 of the concatenation of the parts.
void hash(Key& out, std::initializer_list<Bytes> parts);
// MAC: BLAKE2s keyed with `key`, 16-byte output.
void mac(std::uint8_t out[16], Bytes key, Bytes data);
// HMAC over BLAKE2s-256 (RFC 2104, block 64).
void hmac(Key& out, const Key& key, std::initializer_list<Bytes> parts);
// KDF1/2/3: fills 1, 2 or 3 outputs (null pointers are not written).
void kdf(const Key& chainingKey, Bytes input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// ChaCha20-Poly1305 with nonce = 4 zero bytes + counter (LE). `out` holds plain.size() + 16;
// it may be the same memory as `plain`.
[[nodiscard]] bool aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes plain, Bytes ad);
// `sealed` is ciphertext + tag; `out` gets sealed.size() - 16 bytes (may alias `sealed`).
[[nodiscard]] bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad);
// The same with any 12-byte nonce (the RFC's own examples use one that is not ours).
[[nodiscard]] bool aeadSealNonce(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes plain, Bytes ad);
[[nodiscard]] bool aeadOpenNonce(std::uint8_t* out, const Key& key, const std::uint8_t nonce[12], Bytes sealed, Bytes ad);

// HChaCha20 of a key and a 16-byte nonce.
void hchacha20(Key& out, const Key& key, const std::uint8_t nonce16[16]);
// XChaCha20-Poly1305 with a 24-byte nonce.
[[nodiscard]] bool xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes plain, Bytes ad);
[[nodiscard]] bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t nonce[24], Bytes sealed, Bytes ad);

// The 12-byte TAI64N label of a time in Unix nanoseconds.
void tai64n(std::uint8_t out[12], std::int64_t unixNanoseconds);

// One direction's ChaCha20-Poly1305 context, keyed once, reused for every packet without
// allocating. Owns a copy of the key only inside OpenSSL's context, freed and cleansed there.
class AeadContext {
public:
    AeadContext() = default;
    AeadContext(const AeadContext&) = delete;
    AeadContext& operator=(const AeadContext&) = delete;
    ~AeadContext();

    [[nodiscard]] bool init(const Key& key, bool encrypt);
    // In-place or out-of-place; see aeadSeal/aeadOpen for the sizes. `seal` encrypts `plain`
    // followed by `zeroPadding` zero bytes, so a packet need not be copied to be padded: `out`
    // gets plain.size() + zeroPadding + 16 bytes.
    [[nodiscard]] bool seal(std::uint8_t* out, std::uint64_t counter, Bytes plain, std::size_t zeroPadding = 0);
    [[nodiscard]] bool open(std::uint8_t* out, std::uint64_t counter, Bytes sealed);

private:
    void reset();
    // The provider's own context, or an EVP_CIPHER_CTX where its functions cannot be had (the
    // same for the whole process).
    void* ctx_ = nullptr;
};

}  // namespace quilvex::tunnel::crypto

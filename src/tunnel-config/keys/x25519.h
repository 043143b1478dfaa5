#pragma once
// Low-level key routines on raw byte buffers. None of them branches on, or indexes memory
// by, a key byte, and none allocates: the caller supplies every output buffer.
//
// Buffer sizes: keys 32 bytes, Base64 output 45 bytes (44 characters and a NUL),
// hexadecimal output 65 bytes (64 characters and a NUL).
#include <cstddef>
#include <cstdint>

namespace quilvex {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kKeyBase64Length = 44;
inline constexpr std::size_t kKeyHexLength = 64;

// Fills `private_key` with 32 bytes from the system's cryptographic random source, clamped
// for Curve25519 (byte 0 &= 0xF8; byte 31 &= 0x3F, |= 0x40). If the random source fails the
// process stops: a key made of anything else would be guessable.
void curve25519_generate_private_key(std::uint8_t private_key[32]);

// X25519 of `private_key` with the base point u = 9. The key is clamped on a copy first, so
// an unclamped key gives the public key of its clamped form; `private_key` is not changed.
void curve25519_derive_public_key(std::uint8_t public_key[32], const std::uint8_t private_key[32]);

// X25519(scalar, u) of RFC 7748: clamps a copy of `scalar`, ignores the top bit of `u`,
// writes the fully reduced u-coordinate of the result.
void curve25519_scalarmult(std::uint8_t out[32], const std::uint8_t scalar[32],
                           const std::uint8_t u[32]);

// 44 Base64 characters (standard alphabet, one "=" of padding) and a NUL.
void key_encode_base64(char base64[45], const std::uint8_t key[32]);

// Decodes exactly 44 characters (counted up to the first NUL) of canonical Base64 ending in
// "=". Returns false on any other text; `key` is written even then and must be discarded.
bool key_decode_base64(std::uint8_t key[32], const char* base64);

// 64 lower-case hexadecimal digits, high nibble first, and a NUL.
void key_encode_hex(char hex[65], const std::uint8_t key[32]);

// Decodes exactly 64 hexadecimal digits of either case. Returns false on any other text;
// `key` is written even then and must be discarded.
bool key_decode_hex(std::uint8_t key[32], const char* hex);

// True when the 32 bytes are equal; always reads all of them.
bool key_equal_ct(const std::uint8_t a[32], const std::uint8_t b[32]);

namespace detail {
// Generation with an injected byte source (tests make it fail). `fill` returns true when
// it wrote all `len` bytes.
void curve25519_generate_private_key_from(std::uint8_t private_key[32],
                                          bool (*fill)(std::uint8_t* out, std::size_t len));
}  // namespace detail

}  // namespace quilvex

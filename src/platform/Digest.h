#pragma once
// SHA-256 written as 64 lower-case hexadecimal digits (file digests, the device report).
#include <cstddef>
#include <string>
#include <string_view>

namespace quilvex {

// Bytes as lower-case hexadecimal digits, two a byte.
std::string lowerHex(const unsigned char* bytes, std::size_t size);

std::string sha256Hex(std::string_view data);

// HMAC-SHA-256 of `message` under `key`, as 64 lower-case hexadecimal digits.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace quilvex

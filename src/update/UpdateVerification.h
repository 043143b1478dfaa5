#pragma once
// Checks of a release: the archive's SHA-256 digest and the Ed25519 signature over
// "latest.info" (OpenSSL).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

// Lower-case hexadecimal SHA-256 of the file; nullopt when it cannot be read.
std::optional<std::string> sha256HexOfFile(const std::filesystem::path& file);

// The file's digest equals `expected` exactly (case-sensitive, as "latest.info" writes it).
bool verifySHA256(const std::filesystem::path& file, const std::string& expected);

// True when `signatureBase64` (Base64 of 64 bytes, surrounding white space ignored) is a valid
// Ed25519 signature of exactly `message` under `publicKeyBase64` (Base64 of 32 raw bytes).
bool verifyEd25519(std::string_view message, std::string_view signatureBase64, std::string_view publicKeyBase64);

// Strict standard Base64 (padding required, no white space inside); nullopt when malformed.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace quilvex

#pragma once
// SHA-256 written as 64 lower-case hexadecimal digits (file digests, the device report).
#include <string>
#include <string_view>

namespace quilvex {

std::string sha256Hex(std::string_view data);

}  // namespace quilvex

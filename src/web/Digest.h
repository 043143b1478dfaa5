#pragma once
// SHA-256 of a byte string as 64 lower-case hexadecimal digits (cache file names, the device
// report's signature).
#include <string>
#include <string_view>

namespace quilvex {

std::string sha256Hex(std::string_view data);

}  // namespace quilvex

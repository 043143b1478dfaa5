#pragma once
// UTF-8 validation for text coming back from storage.
#include <string_view>

namespace quilvex {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace quilvex

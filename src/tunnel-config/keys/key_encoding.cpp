// Base64 and hexadecimal for 32-byte keys, and their comparison. Characters are computed
// from values (and values from characters) with arithmetic masks instead of table look-ups,
// so neither the time taken nor the memory touched depends on the key.
#include "tunnel-config/keys/ConstantTime.h"
#include "tunnel-config/keys/x25519.h"

namespace quilvex {
namespace {

// -1 (all bits set) when lo <= c <= hi, else 0. c, lo and hi are in 0..255, so both
// differences are negative exactly inside the range and bit 8 upward tells the sign.
inline int inRange(int c, int lo, int hi) {
    return ((lo - 1 - c) & (c - (hi + 1))) >> 8;
}

// 6-bit value to its character: A-Z, a-z, 0-9, "+", "/".
inline char base64Char(unsigned v) {
    const int x = static_cast<int>(v);
    return static_cast<char>('A' + x
                             + (((25 - x) >> 8) & 6)     // past "Z": jump to "a"
                             - (((51 - x) >> 8) & 75)    // past "z": back to "0"
                             - (((61 - x) >> 8) & 15)    // past "9": to "+"
                             + (((62 - x) >> 8) & 3));   // past "+": to "/"
}

// Character to its 6-bit value, or -1 when it is outside the alphabet.
inline int base64Value(unsigned char ch) {
    const int c = ch;
    return -1
           + (inRange(c, 'A', 'Z') & (c - 'A' + 1))
           + (inRange(c, 'a', 'z') & (c - 'a' + 27))
           + (inRange(c, '0', '9') & (c - '0' + 53))
           + (inRange(c, '+', '+') & 63)
           + (inRange(c, '/', '/') & 64);
}

// Four characters to 24 bits; `invalid` gets a negative value ORed in for a bad character.
inline unsigned decodeGroup(const char* s, int& invalid) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = base64Value(static_cast<unsigned char>(s[i]));
        invalid |= v;
        value |= static_cast<unsigned>(v & 63) << (18 - 6 * i);
    }
    return value;
}

inline char hexChar(unsigned nibble) {
    const int x = static_cast<int>(nibble);
    return static_cast<char>('0' + x + (((9 - x) >> 8) & ('a' - '0' - 10)));
}

// Hexadecimal digit of either case to its value, or -1.
inline int hexValue(unsigned char ch) {
    const int c = ch;
    return -1
           + (inRange(c, '0', '9') & (c - '0' + 1))
           + (inRange(c, 'a', 'f') & (c - 'a' + 11))
           + (inRange(c, 'A', 'F') & (c - 'A' + 11));
}

// True when the NUL-terminated `text` is exactly `length` characters long. Where a text
// ends is not secret; only the characters are.
inline bool hasLength(const char* text, std::size_t length) {
    for (std::size_t i = 0; i <= length; ++i) {
        bool atEnd = text[i] == '\0';
        QUILVEX_CT_DECLASSIFY(&atEnd, sizeof atEnd);
        if (atEnd) return i == length;
    }
    return false;
}

}  // namespace

void key_encode_base64(char base64[45], const std::uint8_t key[32]) {
    for (int g = 0; g < 10; ++g) {
        const std::uint8_t* b = key + 3 * g;
        char* out = base64 + 4 * g;
        out[0] = base64Char(b[0] >> 2);
        out[1] = base64Char(((b[0] << 4) | (b[1] >> 4)) & 63);
        out[2] = base64Char(((b[1] << 2) | (b[2] >> 6)) & 63);
        out[3] = base64Char(b[2] & 63);
    }
    base64[40] = base64Char(key[30] >> 2);
    base64[41] = base64Char(((key[30] << 4) | (key[31] >> 4)) & 63);
    base64[42] = base64Char((key[31] << 2) & 63);
    base64[43] = '=';
    base64[44] = '\0';
}

bool key_decode_base64(std::uint8_t key[32], const char* base64) {
    if (!hasLength(base64, 44)) return false;
    bool padded = base64[43] == '=';
    QUILVEX_CT_DECLASSIFY(&padded, sizeof padded);  // the padding character is not key material
    if (!padded) return false;

    int invalid = 0;
    for (int g = 0; g < 10; ++g) {
        const unsigned v = decodeGroup(base64 + 4 * g, invalid);
        key[3 * g] = static_cast<std::uint8_t>(v >> 16);
        key[3 * g + 1] = static_cast<std::uint8_t>(v >> 8);
        key[3 * g + 2] = static_cast<std::uint8_t>(v);
    }
    const char last[4] = {base64[40], base64[41], base64[42], 'A'};
    const unsigned v = decodeGroup(last, invalid);
    key[30] = static_cast<std::uint8_t>(v >> 16);
    key[31] = static_cast<std::uint8_t>(v >> 8);
    // The low two bits of character 42 hold no key bits: only the canonical text (zero bits) is
    // a key. A non-zero third byte makes `invalid` negative.
    invalid |= -static_cast<int>(v & 0xff);
    return invalid >= 0;
}

void key_encode_hex(char hex[65], const std::uint8_t key[32]) {
    for (int i = 0; i < 32; ++i) {
        hex[2 * i] = hexChar(key[i] >> 4);
        hex[2 * i + 1] = hexChar(key[i] & 15);
    }
    hex[64] = '\0';
}

bool key_decode_hex(std::uint8_t key[32], const char* hex) {
    if (!hasLength(hex, 64)) return false;
    int invalid = 0;
    for (int i = 0; i < 32; ++i) {
        const int hi = hexValue(static_cast<unsigned char>(hex[2 * i]));
        const int lo = hexValue(static_cast<unsigned char>(hex[2 * i + 1]));
        invalid |= hi | lo;
        key[i] = static_cast<std::uint8_t>(((hi & 15) << 4) | (lo & 15));
    }
    return invalid >= 0;
}

bool key_equal_ct(const std::uint8_t a[32], const std::uint8_t b[32]) {
    unsigned diff = 0;
    for (int i = 0; i < 32; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace quilvex

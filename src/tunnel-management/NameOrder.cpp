/*
 * Compares names after folding each into code points. Bytes are decoded as UTF-8, combining marks
 * are dropped and each code point is mapped to a base form. Runs of digits then compare by value,
 * and everything else compares code point by code point. An undecodable byte never stops the
 * comparison; each one counts as a single character.
 */
#include "tunnel-management/NameOrder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quilvex {

namespace {

// Decodes one code point; a byte that starts no valid sequence stands for itself.
char32_t next(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
    // A lone continuation byte or a lead byte with too few bytes left (or, below, a bad follow
    // byte) returns the raw byte and advances by one.
    if (n == 0 || i + n >= s.size()) {
        ++i;
        return b;
    }
    // The mask keeps the lead byte's payload bits: 0x1F for two-byte, 0x0F for three-byte and 0x07
    // for four-byte sequences.
    char32_t cp = b & (0x3F >> n);
    for (std::size_t k = 1; k <= n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += n + 1;
    return cp;
}

// Base letters of Latin-1 Supplement (U+00C0..U+00FF); 0 keeps the character.
constexpr char kLatin1[] = "AAAAAAACEEEEIIII" "DNOOOOO\0OUUUUY\0s" "aaaaaaaceeeeiiii" "dnooooo\0ouuuuy\0y";
// Base letters of Latin Extended-A (U+0100..U+017F).
constexpr char kLatinA[] =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiIiJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

// Case-, accent- and width-folded code point.
char32_t fold(char32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFF01 - 0x21;  // full-width ASCII
    else if (c == 0x3000) c = 0x20;                       // ideographic space
    if (c >= 0xC0 && c <= 0xFF && kLatin1[c - 0xC0]) c = static_cast<unsigned char>(kLatin1[c - 0xC0]);
    else if (c >= 0x100 && c <= 0x17F) c = static_cast<unsigned char>(kLatinA[c - 0x100]);
    // Lowercasing runs last, so uppercase base letters that come out of the tables are folded as
    // well.
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    return c;
}

bool isCombiningMark(char32_t c) { return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF); }

std::vector<char32_t> folded(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next(s, i);
        // Marks are dropped, so a letter followed by combining accents compares as the bare
        // letter.
        if (isCombiningMark(c)) continue;
        out.push_back(fold(c));
    }
    return out;
}

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

int compareTunnelNames(std::string_view a, std::string_view b) {
    auto x = folded(a), y = folded(b);
    std::size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        if (isDigit(x[i]) && isDigit(y[j])) {
            // Whole numbers compare by value: skip leading zeros, then longer is larger.
            std::size_t si = i, sj = j;
            while (si < x.size() && x[si] == '0') ++si;
            while (sj < y.size() && y[sj] == '0') ++sj;
            std::size_t ei = si, ej = sj;
            while (ei < x.size() && isDigit(x[ei])) ++ei;
            while (ej < y.size() && isDigit(y[ej])) ++ej;
            // Digit runs are compared as strings, so numbers of any length work without overflow.
            // "a007" and "a7" compare equal; for "a9" against "a10" the lengths are 1 and 2, so
            // the result is -1.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            for (std::size_t k = 0; k < ei - si; ++k)
                if (x[si + k] != y[sj + k]) return x[si + k] < y[sj + k] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (x[i] != y[j]) return x[i] < y[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // Here one string is a prefix of the other, and the longer one sorts after: "ab" comes before
    // "abc".
    if (i < x.size()) return 1;
    if (j < y.size()) return -1;
    return 0;
}

}  // namespace quilvex

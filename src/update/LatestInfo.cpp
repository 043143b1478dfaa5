/*
 * Parses the distribution server's one-line release description into a LatestInfo and compares
 * dotted versions. parseLatestInfo trims the text, splits it at spaces, checks the file name with
 * safeFileName and takes the version from it with versionIn, then reads the optional size and
 * expiry tokens with decimal. isNewer turns both versions into number lists with numericPieces and
 * compares them position by position.
 */
#include "update/LatestInfo.h"

#include <algorithm>
#include <vector>

namespace quilvex {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Keeps only pieces of 1 to 18 digits, so a value stays below 10^18 and cannot overflow. For
// example, "1.2x.03" gives [1, 3]. The "<=" lets a trailing empty piece, such as the one after
// "1.", be looked at and dropped.
std::vector<unsigned long long> numericPieces(std::string_view v) {
    std::vector<unsigned long long> out;
    std::size_t start = 0;
    while (start <= v.size()) {
        auto dot = v.find('.', start);
        auto piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        bool digits = !piece.empty() && piece.size() <= 18;
        unsigned long long n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') digits = false;
            else n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits) out.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// The first "v<digits>.<digits>.<digits>" in the name, without its "v" (each run of digits
// taken whole, as a greedy regular expression would).
std::optional<std::string> versionIn(const std::string& name) {
    // Length of the digit run starting at i; 0 when there is none or i is at the end.
    auto digitsAt = [&](std::size_t i) {
        std::size_t j = i;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
        return j - i;
    };
    // Tries each 'v' in turn. In "quilvex-v1.2.3.zip" the 'v' inside "quilvex" is followed by 'e'
    // and fails, and the next 'v' yields "1.2.3".
    for (std::size_t at = name.find('v'); at != std::string::npos; at = name.find('v', at + 1)) {
        std::size_t i = at + 1;
        bool ok = true;
        for (int part = 0; part < 3 && ok; ++part) {
            std::size_t n = digitsAt(i);
            ok = n > 0 && (part == 2 || (i + n < name.size() && name[i + n] == '.'));
            i += n + (part == 2 ? 0 : 1);
        }
        if (ok) return name.substr(at + 1, i - at - 1);
    }
    return std::nullopt;
}

// Plain decimal digits, at most 18 of them; nullopt otherwise.
std::optional<std::uint64_t> decimal(std::string_view text) {
    // The 18-digit cap keeps the value below 10^18, so it fits in uint64 and in the int64 that
    // expires is cast to.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// A leading '.' also covers "." and "..". With no separator the name cannot leave the folder it is
// joined to.
bool safeFileName(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

}  // namespace

std::optional<LatestInfo> parseLatestInfo(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // Tokens are separated by spaces only; a tab or a line break inside makes it malformed.
    std::vector<std::string> tokens;
    std::size_t at = 0;
    // Runs of spaces give no empty tokens: "a  b" yields two tokens.
    while (at < text.size()) {
        auto space = text.find(' ', at);
        if (space == at) {
            ++at;
            continue;
        }
        auto token = text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
        // Only ' ' separates tokens. A tab or line break inside a token, such as "abc\tdef",
        // refuses the whole line instead of splitting it.
        for (char c : token)
            if (isSpace(c)) return std::nullopt;
        tokens.emplace_back(token);
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    // Two to four tokens: the digest, the file name, and at most two key=value tokens.
    if (tokens.size() < 2 || tokens.size() > 4 || !safeFileName(tokens[1])) return std::nullopt;
    auto version = versionIn(tokens[1]);
    if (!version) return std::nullopt;
    LatestInfo info{tokens[0], tokens[1], *version, std::nullopt, std::nullopt};
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        auto eq = t.find('=');
        if (eq == std::string::npos) return std::nullopt;
        // The value after '=' must be plain digits. "size=" or "size=-1" refuses the line.
        auto number = decimal(std::string_view(t).substr(eq + 1));
        if (!number) return std::nullopt;
        std::string key = t.substr(0, eq);
        // A repeated key is refused like an unknown one. "size=1 size=2" fails at the second
        // token.
        if (key == "size" && !info.size) info.size = *number;
        else if (key == "expires" && !info.expires) info.expires = static_cast<std::int64_t>(*number);
        else return std::nullopt;
    }
    return info;
}

// For example, "1.10" vs "1.9.5" compares [1,10] with [1,9,5]; at the second piece 10 > 9, so the
// result is true. "1.2" vs "1.2.0" are equal, so it is false.
bool isNewer(std::string_view offered, std::string_view current) {
    auto a = numericPieces(offered), b = numericPieces(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        auto x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace quilvex

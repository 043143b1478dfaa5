/*
 * Builds an extension-to-type lookup from mime.types text, lowercasing extensions both on insert
 * and on lookup so matching ignores case.
 */
#include "web/cache/MimeTypes.h"

#include "platform/Files.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace quilvex {

std::string asciiLower(std::string_view s) {
    std::string out(s);
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

MimeTypes MimeTypes::fromText(std::string_view text) {
    MimeTypes table;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        // A "#" anywhere on the line cuts off the rest of it.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, ext;
        // A line whose first word has no "/" is skipped. Otherwise each later word maps to that
        // type through try_emplace, so after "a/x foo" and then "b/y foo", "foo" stays "a/x".
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        while (words >> ext) table.types_.try_emplace(asciiLower(ext), type);
    }
    return table;
}

MimeTypes MimeTypes::fromFile(const std::filesystem::path& file) {
    auto text = readFile(file);
    return text ? fromText(*text) : MimeTypes{};
}

std::shared_ptr<const MimeTypes> MimeTypes::system() {
    // A function-local static is initialized once, even under concurrent first calls, and every
    // caller then shares it.
    static const auto table = std::make_shared<const MimeTypes>(fromFile("/etc/mime.types"));
    return table;
}

std::optional<std::string> MimeTypes::typeFor(std::string_view extension) const {
    if (extension.empty()) return std::nullopt;
    auto it = types_.find(asciiLower(extension));
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quilvex

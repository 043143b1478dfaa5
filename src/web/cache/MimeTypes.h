#pragma once
// The system's table of MIME types by file name extension (the mime.types format of
// Debian's media-types package: "type ext ext ..." lines, "#" comments).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quilvex {

class MimeTypes {
public:
    MimeTypes() = default;
    // Reads a mime.types file; an unreadable file gives an empty table.
    static MimeTypes fromFile(const std::filesystem::path& file);
    static MimeTypes fromText(std::string_view text);
    // /etc/mime.types, read once on first use. Thread-safe.
    static std::shared_ptr<const MimeTypes> system();

    // The type of an extension (compared in lower case); the first line naming it wins.
    std::optional<std::string> typeFor(std::string_view extension) const;
    std::size_t size() const { return types_.size(); }

private:
    std::unordered_map<std::string, std::string> types_;
};

// ASCII lower case, as extensions and MIME types compare.
std::string asciiLower(std::string_view s);

}  // namespace quilvex

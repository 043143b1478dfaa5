#pragma once
// An application bundle directory (quilvex.app): its Info.plist, resources and localized
// strings. Read once at construction; immutable afterwards, so any thread may use it.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilvex {

class Bundle {
public:
    // Reads <root>/Contents/Info.plist; a missing or unreadable file gives an empty dictionary.
    // `language` picks the <language>.lproj table ("" = from the environment).
    explicit Bundle(std::filesystem::path root, std::string language = "");

    // The bundle that holds the running executable (…/X.app/Contents/MacOS/program).
    static std::shared_ptr<Bundle> main();
    static std::filesystem::path rootOfExecutable(const std::filesystem::path& exe);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path contents() const { return root_ / "Contents"; }
    std::filesystem::path resources() const { return root_ / "Contents" / "Resources"; }
    std::filesystem::path executableDir() const { return root_ / "Contents" / "MacOS"; }

    // A string value of the information dictionary, following nested dictionaries for a
    // key path ({"NetworkExtension", "NEMachServiceName"}). nullopt when missing or not a string.
    std::optional<std::string> infoString(const std::string& key) const;
    std::optional<std::string> infoString(const std::vector<std::string>& keyPath) const;
    std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }

    // Resource path when it exists.
    std::optional<std::filesystem::path> resource(const std::string& name) const;

    // The text for a localization key: the chosen language's table, then the development
    // language ("en"), then the key itself.
    std::string localizedString(const std::string& key) const;
    const std::string& language() const { return language_; }

private:
    std::filesystem::path root_;
    std::string language_;
    std::map<std::string, std::string> info_;  // flattened: "A\x1fB" for nested keys
    std::map<std::string, std::string> strings_;
    std::map<std::string, std::string> fallbackStrings_;
};

// Parses the text of a .strings file ("key" = "value"; with comments and escapes).
std::map<std::string, std::string> parseStringsFile(const std::string& text);

// Fills the %@ placeholders of a localized format in order.
std::string formatLocalized(const std::string& format, const std::vector<std::string>& args);

// Language folder for a locale name from the environment: "zh_CN.UTF-8" → "zh-Hans".
std::string lprojForLocale(const std::string& locale);

}  // namespace quilvex

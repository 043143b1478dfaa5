// Every localization key the programs look up has a text in every language of the bundle: the
// keys come from the sources themselves (literals handed to localizedString, and literals marked
// with localizationKey where the look-up happens elsewhere), never from a list kept by hand.
#include "platform/Bundle.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

namespace quilvex {
namespace {

namespace fs = std::filesystem;

// Key -> the first source file that looks it up.
std::map<std::string, std::string> keysInSources() {
    static const std::regex lookup(R"re((?:localizedString|localizationKey)\(\s*"((?:[^"\\]|\\.)+)")re");
    std::map<std::string, std::string> keys;
    const fs::path root = QUILVEX_SOURCE_DIR;
    for (const char* dir : {"src", "tools", "login-helper", "updater-helper", "network-helper", "tunnel-provider",
                            "helper-common"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
            auto ext = it->path().extension();
            if (ext != ".cpp" && ext != ".h") continue;
            auto text = readFile(it->path()).value_or("");
            for (std::sregex_iterator m(text.begin(), text.end(), lookup), end; m != end; ++m)
                keys.emplace((*m)[1].str(), fs::relative(it->path(), root).string());
        }
    }
    return keys;
}

std::map<std::string, std::map<std::string, std::string>> tablesOfBundle() {
    std::map<std::string, std::map<std::string, std::string>> tables;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(QUILVEX_APP_DIR) / "Contents/Resources", ec)) {
        if (e.path().extension() != ".lproj") continue;
        tables[e.path().stem().string()] = parseStringsFile(readFile(e.path() / "Localizable.strings").value_or(""));
    }
    return tables;
}

std::size_t placeholders(const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("%@"); at != std::string::npos; at = text.find("%@", at + 2)) ++n;
    return n;
}

TEST(LocalizedTexts, EveryKeyTheSourcesLookUpHasATextInEveryLanguage) {
    auto keys = keysInSources();
    // The scan is live: a key looked up through a constant, and one looked up directly.
    ASSERT_TRUE(keys.count("connMonTitle1")) << "the scan no longer sees marked keys";
    ASSERT_TRUE(keys.count("macWindowTitleManageTunnels")) << "the scan no longer sees direct look-ups";
    auto tables = tablesOfBundle();
    ASSERT_TRUE(tables.count("en") && tables.count("zh-Hans")) << "the bundle lost a language";
    const auto english = tables.at("en");
    auto englishPlaceholders = [&english](const std::string& key) {
        auto it = english.find(key);
        return it == english.end() ? 0 : placeholders(it->second);
    };
    for (const auto& [language, table] : tables) {
        for (const auto& [key, file] : keys) {
            auto it = table.find(key);
            if (it == table.end()) {
                ADD_FAILURE() << language << ".lproj has no text for \"" << key << "\" (looked up in " << file << ")";
                continue;
            }
            EXPECT_FALSE(it->second.empty()) << language << ": \"" << key << "\" is empty";
            // A format's arguments must have a place in every language.
            if (key.find("(%@") != std::string::npos || englishPlaceholders(key) > 0) {
                EXPECT_EQ(placeholders(it->second), englishPlaceholders(key))
                    << language << ": \"" << key << "\" takes another number of arguments than in English";
            }
        }
    }
}

}  // namespace
}  // namespace quilvex

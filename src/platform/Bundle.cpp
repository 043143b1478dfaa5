/*
 * Loads a bundle directory at construction, then only reads it. The nested string values of
 * Info.plist are flattened into one map under separator-joined keys. The localized tables are
 * picked from an explicit language or from the locale environment variables, with English as the
 * fallback table. The free functions parse .strings text, fill %@ placeholders and map a locale
 * name to a language folder name. infoString(keyPath) rebuilds keys with the same separator that
 * flatten uses.
 */
#include "platform/Bundle.h"

#include "platform/Files.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

// Joins nested dictionary keys into one map key; both flatten and infoString(keyPath) must use
// this same byte.
const char kKeySep = '\x1f';

// Keeps only string leaves and recurses into dictionaries; arrays, numbers and booleans are
// dropped. For example {"NetworkExtension": {"NEMachServiceName": "x"}} is stored under
// "NetworkExtension\x1fNEMachServiceName".
void flatten(plist_t node, const std::string& prefix, std::map<std::string, std::string>& out) {
    if (plist_get_node_type(node) != PLIST_DICT) return;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        // The iterator yields a null key once the dictionary is exhausted.
        if (!key) break;
        std::string full = prefix.empty() ? std::string(key) : prefix + kKeySep + key;
        // libplist hands back malloc'd copies, so each key, string value and the iterator is freed
        // with free.
        std::free(key);
        switch (plist_get_node_type(val)) {
            case PLIST_STRING: {
                char* s = nullptr;
                plist_get_string_val(val, &s);
                if (s) out[full] = s;
                std::free(s);
                break;
            }
            case PLIST_DICT: flatten(val, full, out); break;
            default: break;
        }
    }
    std::free(it);
}

std::map<std::string, std::string> loadStrings(const fs::path& file) {
    auto text = readFile(file);
    // A missing or unreadable table gives an empty map, so lookups fall through to the next table.
    return text ? parseStringsFile(*text) : std::map<std::string, std::string>{};
}

}  // namespace

Bundle::Bundle(fs::path root, std::string language) : root_(std::move(root)) {
    if (auto xml = readFile(contents() / "Info.plist")) {
        plist_t node = nullptr;
        plist_from_memory(xml->data(), static_cast<uint32_t>(xml->size()), &node);
        // A failed parse leaves node null, and info_ stays empty.
        if (node) {
            flatten(node, "", info_);
            plist_free(node);
        }
    }
    if (language.empty()) {
        // The first variable that is set and non-empty decides, in this order. "C" or "POSIX" maps
        // to "en".
        for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = std::getenv(var);
            if (v && *v) {
                language = lprojForLocale(v);
                break;
            }
        }
        if (language.empty()) language = "en";
    }
    language_ = language;
    strings_ = loadStrings(resources() / (language_ + ".lproj") / "Localizable.strings");
    // English is itself the fallback table, so it is loaded a second time only for other
    // languages.
    if (language_ != "en") fallbackStrings_ = loadStrings(resources() / "en.lproj" / "Localizable.strings");
}

fs::path Bundle::rootOfExecutable(const fs::path& exe) {
    // …/quilvex.app/Contents/MacOS/quilvex → …/quilvex.app
    return exe.parent_path().parent_path().parent_path();
}

std::shared_ptr<Bundle> Bundle::main() {
    // Built once; C++ makes this static initialization thread-safe. If /proc/self/exe cannot be
    // read, the current directory is taken as the bundle root.
    static const std::shared_ptr<Bundle> bundle = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        return std::make_shared<Bundle>(ec ? fs::current_path() : rootOfExecutable(exe));
    }();
    return bundle;
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> Bundle::infoString(const std::vector<std::string>& keyPath) const {
    std::string full;
    for (const auto& k : keyPath) {
        if (!full.empty()) full += kKeySep;
        full += k;
    }
    return infoString(full);
}

std::optional<fs::path> Bundle::resource(const std::string& name) const {
    fs::path p = resources() / name;
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
    return std::nullopt;
}

std::string Bundle::localizedString(const std::string& key) const {
    if (auto it = strings_.find(key); it != strings_.end()) return it->second;
    if (auto it = fallbackStrings_.find(key); it != fallbackStrings_.end()) return it->second;
    return key;
}

std::map<std::string, std::string> parseStringsFile(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skipSpace = [&] {
        for (;;) {
            while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i + 1 < n && text[i] == '/' && text[i + 1] == '/') {
                while (i < n && text[i] != '\n') ++i;
            } else if (i + 1 < n && text[i] == '/' && text[i + 1] == '*') {
                auto end = text.find("*/", i + 2);
                i = end == std::string::npos ? n : end + 2;
            } else {
                return;
            }
        }
    };
    // Only \n, \t and \r are translated; any other escaped character is kept as itself, so \"
    // gives a quote. A string with no closing quote fails.
    auto quoted = [&](std::string& s) {
        if (i >= n || text[i] != '"') return false;
        ++i;
        while (i < n && text[i] != '"') {
            char c = text[i++];
            if (c == '\\' && i < n) {
                char e = text[i++];
                switch (e) {
                    case 'n': s += '\n'; break;
                    case 't': s += '\t'; break;
                    case 'r': s += '\r'; break;
                    default: s += e; break;
                }
            } else {
                s += c;
            }
        }
        if (i >= n) return false;
        ++i;
        return true;
    };
    while (true) {
        skipSpace();
        if (i >= n) break;
        std::string key, value;
        if (!quoted(key)) break;
        skipSpace();
        if (i >= n || text[i] != '=') break;
        ++i;
        skipSpace();
        if (!quoted(value)) break;
        skipSpace();
        if (i < n && text[i] == ';') ++i;
        out[key] = value;
    }
    return out;
}

// Each %@ takes the next argument, and %% gives %. Surplus %@ write nothing, and other % sequences
// are copied as they are. For example, "%@ of %@ 100%%" with {"1","3"} gives "1 of 3 100%".
std::string formatLocalized(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '@') {
                if (next < args.size()) out += args[next++];
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

// The codeset and modifier are cut first, then the region is dropped. So "de_DE.UTF-8" gives "de"
// and "zh_CN.UTF-8" gives "zh-Hans". "zh_HK" gives "zh-Hant", because TW, HK or Hant anywhere in
// the name selects Traditional.
std::string lprojForLocale(const std::string& locale) {
    std::string l = locale.substr(0, locale.find_first_of(".:@"));
    if (l == "C" || l == "POSIX" || l.empty()) return "en";
    if (l.rfind("zh", 0) == 0) {
        if (l.find("TW") != std::string::npos || l.find("HK") != std::string::npos ||
            l.find("Hant") != std::string::npos)
            return "zh-Hant";
        return "zh-Hans";
    }
    return l.substr(0, l.find('_'));
}

}  // namespace quilvex

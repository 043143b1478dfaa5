#include "tunnel-management/ProviderContract.h"

#include "platform/Files.h"
#include "tunnel-config/keychain/Utf8.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quilvex::provider {
namespace fs = std::filesystem;

std::string providerBundleIdentifier(const std::string& mainBundleIdentifier) {
    return mainBundleIdentifier + kExtensionSuffix;
}

std::optional<std::string> findSystemExtensionBundleID(const Bundle& mainBundle) {
    fs::path dir = mainBundle.contents() / "Library" / "SystemExtensions";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> found;
    for (const auto& entry : it) {
        if (entry.path().extension() == ".systemextension") found.push_back(entry.path());
    }
    if (found.size() != 1) return std::nullopt;
    Bundle extension(found.front(), "en");
    auto id = extension.bundleIdentifier();
    if (!id) fatalError("Failed to create a bundle with URL " + found.front().string());
    return id;
}

std::optional<std::string> readLastError(const fs::path& container, const std::string& activationAttemptId) {
    auto text = readFile(container / kLastErrorFileName);
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text->size()) {
        auto nl = text->find('\n', start);
        if (nl == std::string::npos) nl = text->size();
        if (nl > start) lines.push_back(text->substr(start, nl - start));
        start = nl + 1;
    }
    if (lines.size() != 2 || lines[0] != activationAttemptId) return std::nullopt;
    return lines[1];
}

void fatalError(const std::string& message) {
    std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace quilvex::provider

/*
 * Locates the provider's parts inside the main bundle and reads what the provider leaves behind:
 * the extension's identifier and folder, its service name and socket path, the last-error file,
 * and the programs allowed to connect. A problem that means a broken installation ends the program
 * through fatalError, which prints and aborts. Lookups that may fairly fail return nullopt or an
 * empty path.
 */
#include "tunnel-management/ProviderContract.h"

#include "platform/BoundedFile.h"
#include "platform/Files.h"
#include "platform/UnixSocket.h"
#include "tunnel-config/keychain/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quilvex::provider {
namespace fs = std::filesystem;

std::string providerBundleIdentifier(const std::string& mainBundleIdentifier) {
    return mainBundleIdentifier + kProviderBundleSuffix;
}

std::optional<std::string> findSystemExtensionBundleID(const Bundle& mainBundle) {
    fs::path dir = mainBundle.contents() / "Library" / "SystemExtensions";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> found;
    for (const auto& entry : it) {
        // Only entries ending in ".systemextension" count; anything else in the folder is ignored.
        if (entry.path().extension() == ".systemextension") found.push_back(entry.path());
    }
    if (found.size() != 1) return std::nullopt;
    Bundle extension(found.front(), "en");
    auto id = extension.bundleIdentifier();
    if (!id) fatalError("Failed to create a bundle with URL " + found.front().string());
    return id;
}

std::optional<std::string> readLastError(const fs::path& container, const std::string& activationAttemptId) {
    // Written by the provider: a planted FIFO or a huge file must not hold the reader.
    auto text = readBoundedFile(container / kLastErrorFileName, 1024);
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits at each newline and skips empty lines; "<=" lets a last line without a newline
    // through. For "abc\nE1\n" the lines are "abc" and "E1", and "abc\n\nE1" gives the same two.
    while (start <= text->size()) {
        auto nl = text->find('\n', start);
        if (nl == std::string::npos) nl = text->size();
        if (nl > start) lines.push_back(text->substr(start, nl - start));
        start = nl + 1;
    }
    if (lines.size() != 2 || lines[0] != activationAttemptId) return std::nullopt;
    return lines[1];
}

fs::path extensionBundleForIPC(const Bundle& mainBundle) {
    fs::path dir = mainBundle.contents() / "Library" / "SystemExtensions";
    std::error_code ec;
    std::vector<fs::path> entries;
    // Iteration uses the error_code overloads, so a listing failure stops the loop and is reported
    // below instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(".")) entries.push_back(it->path());
    }
    if (ec) fatalError("Failed to get the contents of " + dir.string() + ": " + ec.message());
    if (entries.empty()) fatalError("Failed to find any system extensions");
    // Sorting by path makes the choice independent of the order in which the directory is listed.
    std::sort(entries.begin(), entries.end());
    if (!fs::is_directory(entries.front())) fatalError("Failed to create a bundle with URL " + entries.front().string());
    return entries.front();
}

std::string machServiceName(const Bundle& extensionBundle) {
    auto name = extensionBundle.infoString(std::vector<std::string>{"NetworkExtension", "NEMachServiceName"});
    // The name becomes a file name in the runtime folder.
    if (!name || name->empty() || name->find('/') != std::string::npos || name->starts_with("."))
        fatalError("Mach service name is missing from the Info.plist");
    return *name;
}

fs::path providerSocketPath(const std::string& name) {
    auto runtime = userRuntimeDir();
    return runtime ? *runtime / (name + ".sock") : fs::path();
}

void fatalError(const std::string& message) {
    std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
    // abort does not flush stdio buffers, so the message is flushed first.
    std::fflush(stderr);
    std::abort();
}

std::vector<fs::path> clientExecutables(const Bundle& mainBundle) {
    fs::path programs = mainBundle.contents() / "MacOS";
    // Without CFBundleExecutable, the application is taken to be "quilvex".
    return {programs / mainBundle.infoString("CFBundleExecutable").value_or("quilvex"), programs / "quilvexctl"};
}

}  // namespace quilvex::provider

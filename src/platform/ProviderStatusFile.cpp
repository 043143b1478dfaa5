#include "platform/ProviderStatusFile.h"

#include "platform/Files.h"
#include "platform/UnixSocket.h"

#include <cctype>
#include <charconv>

namespace quilvex {
namespace fs = std::filesystem;

fs::path providerStatusDir() {
    fs::path dir = userRuntimeDir() / "tunnels";
    makePrivateDirectory(dir);
    return dir;
}

bool isValidConfigurationIdentifier(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

bool writeProviderStatus(const fs::path& dir, const std::string& id, ProviderStatusRecord r) {
    if (!isValidConfigurationIdentifier(id)) return false;
    return writeFileAtomically(dir / (id + ".status"),
                               std::to_string(static_cast<int>(r.status)) + " " + std::to_string(r.pid) + "\n", 0600);
}

std::optional<ProviderStatusRecord> readProviderStatus(const fs::path& dir, const std::string& id) {
    if (!isValidConfigurationIdentifier(id)) return std::nullopt;
    auto text = readFile(dir / (id + ".status"));
    if (!text) return std::nullopt;
    int status = -1;
    long pid = -1;
    const char* p = text->data();
    const char* end = p + text->size();
    auto r1 = std::from_chars(p, end, status);
    if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ') return std::nullopt;
    auto r2 = std::from_chars(r1.ptr + 1, end, pid);
    if (r2.ec != std::errc() || status < 0 || status > 5 || pid < 0) return std::nullopt;
    return ProviderStatusRecord{static_cast<VpnStatus>(status), static_cast<pid_t>(pid)};
}

}  // namespace quilvex

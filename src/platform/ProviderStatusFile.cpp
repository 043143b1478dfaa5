/*
 * Reads and writes the one-line status file of each tunnel configuration, refusing relative
 * folders and identifiers that could name another path. Writing reads the previous record first to
 * number the new one, then replaces the file atomically with mode 0600.
 */
#include "platform/ProviderStatusFile.h"

#include "platform/BoundedFile.h"
#include "platform/Files.h"
#include "platform/UnixSocket.h"

#include <cctype>
#include <charconv>

namespace quilvex {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxStatusFileSize = 256;
constexpr long kMaxPid = 4194304;  // the kernel's pid_max ceiling
}  // namespace

fs::path providerStatusDir() {
    auto runtime = userRuntimeDir();
    if (!runtime) return {};
    fs::path dir = *runtime / "tunnels";
    if (!makePrivateDirectory(dir)) return {};
    return dir;
}

bool isValidConfigurationIdentifier(const std::string& id) {
    // Between 1 and 64 characters with no '/' or '.', so an identifier can never leave the folder
    // or name a hidden file.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    return true;
}

bool writeProviderStatus(const fs::path& dir, const std::string& id, ProviderStatusRecord r) {
    if (!dir.is_absolute() || !isValidConfigurationIdentifier(id)) return false;
    auto previous = readProviderStatus(dir, id);
    // The caller's sequence is ignored: a file holding 4 gives 5, while a missing or unreadable
    // file restarts at 1. The written line then looks like "2 1234 5\n".
    r.sequence = previous ? previous->sequence + 1 : 1;
    return writeFileAtomically(dir / (id + ".status"),
                               std::to_string(static_cast<int>(r.status)) + " " + std::to_string(r.pid) + " " +
                                   std::to_string(r.sequence) + "\n",
                               0600);
}

std::optional<ProviderStatusRecord> readProviderStatus(const fs::path& dir, const std::string& id) {
    if (!dir.is_absolute() || !isValidConfigurationIdentifier(id)) return std::nullopt;
    // Another process writes it: a planted FIFO or a huge file must not hold the reader.
    auto text = readBoundedFile(dir / (id + ".status"), kMaxStatusFileSize);
    if (!text) return std::nullopt;
    int status = -1;
    long pid = -1;
    const char* p = text->data();
    const char* end = p + text->size();
    auto r1 = std::from_chars(p, end, status);
    if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ') return std::nullopt;
    auto r2 = std::from_chars(r1.ptr + 1, end, pid);
    // Only status raw values 0 to 5 and pids 0 to kMaxPid are accepted, so the cast below never
    // produces a value outside that range.
    if (r2.ec != std::errc() || status < 0 || status > 5 || pid < 0 || pid > kMaxPid) return std::nullopt;
    std::uint64_t sequence = 0;
    // Text after the pid counts only when it starts with a space: "3 812\n" reads with sequence 0,
    // "3 812 7\n" with 7.
    if (r2.ptr != end && *r2.ptr == ' ') {
        auto r3 = std::from_chars(r2.ptr + 1, end, sequence);
        if (r3.ec != std::errc()) return std::nullopt;
    }
    return ProviderStatusRecord{static_cast<VpnStatus>(status), static_cast<pid_t>(pid), sequence};
}

}  // namespace quilvex

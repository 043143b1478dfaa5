/*
 * Provides the wiping primitive and a whole-file reader that keeps file bytes only in SecretText
 * or in a stack chunk wiped before it returns.
 */
#include "tunnel-config/text/SecretText.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quilvex {

void wipeMemory(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

std::optional<SecretText> readSecretFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    SecretText text;
    // Room for the whole file at once, so the common case never grows the buffer.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried. End of file stops the loop, and any other
        // failure makes the function return none.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // The stack chunk held file bytes, so it is wiped on every path.
    wipeMemory(chunk, sizeof chunk);
    ::close(fd);
    if (!ok) return std::nullopt;
    return text;
}

}  // namespace quilvex

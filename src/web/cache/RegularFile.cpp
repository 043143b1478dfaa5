/*
 * Reads a whole regular file through one descriptor.
 */
#include "web/cache/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quilvex {

std::optional<std::string> readRegularFile(const std::filesystem::path& file, struct stat* info) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // fstat works on the opened descriptor, so the type check and the read concern the same file
    // even if the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (;;) {
        // st_size is only the first guess; the buffer grows by 4096 bytes whenever it is full, and
        // reading stops at end of file.
        if (got == data.size()) data.resize(data.size() + 4096);  // the file grew, or size 0 (procfs-like)
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    if (info) *info = st;
    return data;
}

}  // namespace quilvex

/*
 * Reads and writes whole files. writeFileAtomically writes to a unique temporary sibling, syncs it
 * and renames it over the target, so readers see the old content or the new, never a partial file.
 * readFile reads everything through a stream. readBoundedFile accepts only a regular file within a
 * byte cap.
 */
#include "platform/Files.h"
#include "platform/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>

namespace quilvex {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view content,
                         unsigned mode) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::string tmpl = path.string() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
    // On any failure the temporary file is removed and the target keeps its previous content.
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(ss).str();
}

std::optional<std::string> readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           FollowLinks followLinks) {
    // O_NONBLOCK keeps open from hanging on a FIFO, which the S_ISREG check then rejects. With
    // FollowLinks::no, O_NOFOLLOW makes a symbolic link as the last path part fail to open.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks == FollowLinks::no ? O_NOFOLLOW : 0);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // The size from fstat turns away a file already over the cap before any read. For example, a
    // 10-byte file with maxBytes 8 yields nullopt.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= maxBytes) {
        std::string text;
        char buf[8192];
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            // The file may grow while it is read: the cap holds all the same.
            if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
                ok = false;
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        if (ok) out = std::move(text);
    }
    ::close(fd);
    return out;
}

}  // namespace quilvex

/*
 * Opens paths for a root process without following symbolic links, and checks or cleans text taken
 * from callers. Every open goes through openat2Call, which always adds O_CLOEXEC; rootOwnedPath
 * walks a resolved path from / down, checking each component's owner and mode.
 */
#include "NoFollow.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quilvex::privileged {

namespace {

int openat2Call(int dir, const char* path, int flags, mode_t mode, unsigned long long resolve) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT/O_TMPFILE.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    long r;
    do {
        r = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    } while (r < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(r);
}

}  // namespace

UniqueFd openNoLinks(const std::filesystem::path& absolute, int flags, mode_t mode) {
    if (!absolute.is_absolute()) {
        errno = EINVAL;
        return UniqueFd();
    }
    return UniqueFd(openat2Call(AT_FDCWD, absolute.c_str(), flags, mode, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
}

UniqueFd openBeneath(int dir, const std::filesystem::path& relative, int flags, mode_t mode) {
    return UniqueFd(openat2Call(dir, relative.c_str(), flags, mode,
                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
}

UniqueFd openFolderNoLinks(const std::filesystem::path& absolute) {
    return openNoLinks(absolute, O_RDONLY | O_DIRECTORY);
}

std::optional<struct stat> entryStat(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool hasControlCharacter(const std::string& text) {
    // Only C0 bytes and DEL count; bytes from 0x80 up pass, so UTF-8 text is kept.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string printable(std::string_view text, std::size_t maxBytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text.substr(0, maxBytes)) {
        // The backslash is escaped too, so a caller's literal text \x0a shows as \x5cx0a and
        // cannot pass for an escaped byte; a, newline, b becomes a\x0ab.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > maxBytes) out += "…";
    return out;
}

}  // namespace quilvex::privileged

namespace quilvex::privileged {

bool rootOwnedPath(const std::filesystem::path& file) {
    std::error_code ec;
    auto real = std::filesystem::canonical(file, ec);
    if (ec) return false;
    // Top down: once a folder is root's alone, nobody else can change what lies below it.
    std::filesystem::path at;
    for (const auto& part : real) {
        at /= part;
        struct stat st {};
        // canonical has already resolved links, and lstat checks each component itself; / comes
        // first, so /home/u/app fails at /home/u when that folder belongs to uid 1000.
        if (::lstat(at.c_str(), &st) != 0 || st.st_uid != 0) return false;
        const bool stickyFolder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        // 022 is group and other write; a writable folder passes only with its sticky bit, as /tmp
        // at 1777, while a writable file never does.
        if ((st.st_mode & 022) != 0 && !stickyFolder) return false;
    }
    return true;
}

}  // namespace quilvex::privileged

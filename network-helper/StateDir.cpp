/*
 * DirHandle owns one directory descriptor. Every file operation is an *at call relative to it with
 * O_NOFOLLOW, so names resolve inside that folder and a symbolic link at the final name is not
 * followed. openPrivate creates or checks a folder only this user may use, and write replaces a
 * file through a temporary name and a rename.
 */
#include "StateDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quilvex::nethelper {

// The source is left at -1 so its destructor does not close the moved descriptor a second time.
DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

DirHandle::~DirHandle() {
    if (fd_ >= 0) ::close(fd_);
}

DirHandle DirHandle::open(const std::string& path) {
    return DirHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

DirHandle DirHandle::openPrivate(const std::string& path) {
    // An existing folder is accepted here but must pass the owner and mode check below; otherwise
    // an empty handle is returned.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    DirHandle dir = open(path);
    struct stat st {};
    if (!dir || ::fstat(dir.fd(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
    return dir;
}

std::optional<std::string> DirHandle::read(const std::string& name, std::size_t maxBytes) const {
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error or a total above maxBytes gives nullopt. For example, with maxBytes 4096
        // and a 5000-byte file, the second read of 904 bytes fails.
        if (n <= 0 || out.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            if (n == 0) return out;
            return std::nullopt;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool DirHandle::write(const std::string& name, const std::string& bytes, unsigned mode) const {
    std::string temp = "." + name + ".new";
    ::unlinkat(fd_, temp.c_str(), 0);
    int fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fchmod sets the mode exactly, unlike the umask-filtered 0600 given at creation.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t at = 0;
    while (ok && at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else at += static_cast<std::size_t>(n);
    }
    // The data reaches disk before the rename, so the name never points at unwritten bytes after a
    // crash.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(fd_, temp.c_str(), fd_, name.c_str()) == 0;
    // On any failure the target keeps its old contents.
    if (!ok) ::unlinkat(fd_, temp.c_str(), 0);
    return ok;
}

void DirHandle::remove(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

bool DirHandle::exists(const std::string& name) const {
    struct stat st {};
    // This is also true for a dangling symbolic link.
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace quilvex::nethelper

#include "BundleFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quilvex::updater {
namespace fs = std::filesystem;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

constexpr mode_t kKeptBits = 0755;

bool copyFile(int srcDir, int dstDir, const char* name, const struct stat& st, uid_t owner, gid_t group,
              std::string& error) {
    Fd in(::openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    if (in.fd < 0 || ::fstat(in.fd, &opened) != 0 || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
        error = std::string("cannot read ") + name;
        return false;
    }
    Fd out(::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) {
        error = std::string("cannot create ") + name;
        return false;
    }
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read ") + name;
            return false;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::string("cannot write ") + name;
                return false;
            }
            done += w;
        }
    }
    if (::fchown(out.fd, owner, group) != 0 || ::fchmod(out.fd, opened.st_mode & kKeptBits) != 0 ||
        ::fsync(out.fd) != 0) {
        error = std::string("cannot finish ") + name;
        return false;
    }
    return true;
}

// Copies the entries of the open folder srcDir into the open folder dstDir.
bool copyEntries(int srcDir, int dstDir, uid_t owner, gid_t group, std::string& error, int depth) {
    if (depth > 64) {
        error = "folders nested too deeply";
        return false;
    }
    int listFd = ::dup(srcDir);
    if (listFd < 0) {
        error = "cannot list a folder";
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), ::closedir);
    if (!dir) {
        ::close(listFd);
        error = "cannot list a folder";
        return false;
    }
    while (dirent* e = ::readdir(dir.get())) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = std::string("cannot inspect ") + name;
            return false;
        }
        if (st.st_uid != owner) {
            error = std::string("not the caller's file: ") + name;
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            if (!copyFile(srcDir, dstDir, name, st, owner, group, error)) return false;
        } else if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(srcDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0 || ::mkdirat(dstDir, name, 0700) != 0) {
                error = std::string("cannot copy folder ") + name;
                return false;
            }
            Fd made(::openat(dstDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.fd < 0 || !copyEntries(sub.fd, made.fd, owner, group, error, depth + 1)) {
                if (error.empty()) error = std::string("cannot copy folder ") + name;
                return false;
            }
            if (::fchown(made.fd, owner, group) != 0 || ::fchmod(made.fd, st.st_mode & kKeptBits) != 0) {
                error = std::string("cannot finish folder ") + name;
                return false;
            }
        } else {
            error = std::string("not a plain file or folder: ") + name;
            return false;
        }
    }
    return true;
}

}  // namespace

FileResult copyBundleTree(const fs::path& from, const fs::path& to, uid_t owner, gid_t group) {
    FileResult r;
    Fd src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || st.st_uid != owner) {
        r.error = "the new bundle is not the caller's folder";
        return r;
    }
    if (::mkdir(to.c_str(), 0700) != 0) {
        r.error = "cannot create " + to.string();
        return r;
    }
    {
        Fd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dst.fd >= 0 && copyEntries(src.fd, dst.fd, owner, group, r.error, 0) &&
            ::fchown(dst.fd, owner, group) == 0 && ::fchmod(dst.fd, st.st_mode & kKeptBits) == 0) {
            r.ok = true;
            return r;
        }
    }
    if (r.error.empty()) r.error = "cannot copy the new bundle";
    std::error_code ec;
    fs::remove_all(to, ec);
    return r;
}

fs::path stagingPathFor(const fs::path& installed, const std::string& tag) {
    return installed.parent_path() / ("." + installed.filename().string() + "." + tag + "-" + std::to_string(::getpid()));
}

FileResult swapIntoPlace(const fs::path& staged, const fs::path& installed) {
    std::error_code ec;
    struct stat st {};
    if (::lstat(installed.c_str(), &st) != 0) {
        if (::rename(staged.c_str(), installed.c_str()) != 0) return {false, "cannot move the new bundle into place"};
        return {true, {}};
    }
    // One step where the file system allows: no moment without a bundle.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(staged, ec);  // now the old bundle
        return {true, {}};
    }
    if (errno != EINVAL && errno != ENOSYS) return {false, std::string("cannot swap the bundles: ") + std::strerror(errno)};
    fs::path old = stagingPathFor(installed, "old");
    if (::rename(installed.c_str(), old.c_str()) != 0) return {false, "cannot move the old bundle aside"};
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        int saved = errno;
        if (::rename(old.c_str(), installed.c_str()) != 0) return {false, "cannot restore the old bundle at " + old.string()};
        return {false, std::string("cannot move the new bundle into place: ") + std::strerror(saved)};
    }
    fs::remove_all(old, ec);
    return {true, {}};
}

}  // namespace quilvex::updater

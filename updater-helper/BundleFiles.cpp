/*
 * Copies a caller's bundle folder into a staging entry, swaps it into place and removes trees,
 * working only through directory descriptors and openat-family calls. Before a file or folder is
 * used, the stat of the descriptor actually opened is compared by inode and device with the entry
 * inspected earlier. One Budget is shared across the whole recursive copy and counts bytes and
 * entries. A failed copy removes its partial staging folder, and `recoverLeftovers` cleans up the
 * "old" and "new" staging names left by an interrupted `swapIntoPlace`.
 */
#include "BundleFiles.h"

#include "NoFollow.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace quilvex::updater {

using privileged::UniqueFd;

namespace {

// Masking with 0755 drops set-id, sticky and group/other write bits: 04775 becomes 0755.
constexpr mode_t kKeptBits = 0755;

struct Budget {
    CopyLimits limits;
    std::uint64_t bytes = 0, entries = 0;
    // Totals grow even when the call fails. A limit is exceeded once either total passes its
    // maximum: with maxEntries 100000, the 100001st entry fails.
    bool take(std::uint64_t b) {
        bytes += b;
        ++entries;
        return bytes <= limits.maxBytes && entries <= limits.maxEntries;
    }
};

// The names in an open folder, "." and ".." left out.
std::optional<std::vector<std::string>> namesIn(int dirFd) {
    // Reopening "." gives fdopendir its own descriptor, which closedir later closes, so the
    // caller's `dirFd` stays open.
    int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return std::nullopt;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listFd), ::closedir);
    // fdopendir failed, so `listFd` was not taken over and must be closed here.
    if (!dir) {
        ::close(listFd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    return names;
}

bool copyFile(int srcDir, int dstDir, const std::string& name, const struct stat& st, uid_t owner, gid_t group,
              Budget& budget, std::string& error) {
    // O_NONBLOCK keeps the open from blocking if a FIFO now sits under this name. The checks below
    // then require the same inode and device as `st`, a regular file and the expected owner.
    UniqueFd in(::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    if (!in || ::fstat(in.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev ||
        !S_ISREG(opened.st_mode) || opened.st_uid != owner) {
        error = "cannot read " + name;
        return false;
    }
    // The budget is charged with the size at open time, before anything is created in the
    // destination.
    if (!budget.take(static_cast<std::uint64_t>(opened.st_size))) {
        error = "the new bundle is too large";
        return false;
    }
    // O_EXCL makes the copy fail if the name already exists in the destination. The file stays
    // 0600 until it is finished.
    UniqueFd out(::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        error = "cannot create " + name;
        return false;
    }
    // Reads stop at the size checked above: a file that grows while copied is cut there and
    // the copy, not the caller's file, is what gets installed.
    auto left = static_cast<std::uint64_t>(opened.st_size);
    char buf[64 * 1024];
    while (left > 0) {
        // Each read asks for at most 64 KiB: a 100 KiB file is read as 64 KiB, then 36 KiB.
        ssize_t n = ::read(in.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + name;
            return false;
        }
        // A file that shrank while being copied ends early, and the copy is shorter.
        if (n == 0) break;
        left -= static_cast<std::uint64_t>(n);
        // Writes can be partial, so this loop writes until all `n` bytes are out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = "cannot write " + name;
                return false;
            }
            done += w;
        }
    }
    // Owner and mode are set only after the content is written, and fsync runs before success is
    // reported.
    if (::fchown(out.get(), owner, group) != 0 || ::fchmod(out.get(), opened.st_mode & kKeptBits) != 0 ||
        ::fsync(out.get()) != 0) {
        error = "cannot finish " + name;
        return false;
    }
    return true;
}

bool copyEntries(int srcDir, int dstDir, uid_t owner, gid_t group, Budget& budget, std::string& error, int depth) {
    // Deeper nesting is refused, which bounds the recursion.
    if (depth > 64) {
        error = "folders nested too deeply";
        return false;
    }
    auto names = namesIn(srcDir);
    if (!names) {
        error = "cannot list a folder";
        return false;
    }
    for (const auto& name : *names) {
        auto st = privileged::entryStat(srcDir, name);
        if (!st) {
            error = "cannot inspect " + name;
            return false;
        }
        // One entry owned by someone else fails the whole copy.
        if (st->st_uid != owner) {
            error = "not the caller's file: " + name;
            return false;
        }
        if (S_ISREG(st->st_mode)) {
            if (!copyFile(srcDir, dstDir, name, *st, owner, group, budget, error)) return false;
        } else if (S_ISDIR(st->st_mode)) {
            // A folder counts as one entry of zero bytes.
            if (!budget.take(0)) {
                error = "the new bundle is too large";
                return false;
            }
            UniqueFd sub(::openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The new folder is made 0700 and receives its owner and mode only after its contents
            // are copied.
            if (!sub || ::mkdirat(dstDir, name.c_str(), 0700) != 0) {
                error = "cannot copy folder " + name;
                return false;
            }
            UniqueFd made(::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!made || !copyEntries(sub.get(), made.get(), owner, group, budget, error, depth + 1)) {
                // The recursive call fills `error` itself; this generic message only covers the
                // failed open of `made`.
                if (error.empty()) error = "cannot copy folder " + name;
                return false;
            }
            if (::fchown(made.get(), owner, group) != 0 || ::fchmod(made.get(), st->st_mode & kKeptBits) != 0) {
                error = "cannot finish folder " + name;
                return false;
            }
        } else {
            error = "not a plain file or folder: " + name;
            return false;
        }
    }
    return true;
}

bool removeEntries(int dirFd, int depth) {
    // Past this depth nothing is listed, so the enclosing folder is not empty and its unlinkat
    // fails too.
    if (depth > 128) return false;
    auto names = namesIn(dirFd);
    if (!names) return false;
    bool ok = true;
    // `removeTree` comes first in the expression, so every entry is attempted even after an
    // earlier failure.
    for (const auto& name : *names) ok = removeTree(dirFd, name) && ok;
    return ok;
}

}  // namespace

bool removeTree(int dir, const std::string& name) {
    auto st = privileged::entryStat(dir, name);
    // An entry that is already gone counts as removed.
    if (!st) return errno == ENOENT;
    if (S_ISDIR(st->st_mode)) {
        UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return false;
        struct stat opened {};
        // The folder listed must be the one found, not a replacement put there meanwhile.
        if (::fstat(sub.get(), &opened) != 0 || opened.st_ino != st->st_ino || opened.st_dev != st->st_dev) return false;
        // removeTree's signature carries no depth, so this per-thread counter tracks nesting
        // across the removeTree/removeEntries recursion. The first folder is listed at depth 1.
        static thread_local int depth = 0;
        ++depth;
        bool ok = removeEntries(sub.get(), depth);
        --depth;
        // The folder is unlinked even when some contents failed; the result is true only if both
        // succeeded.
        return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    }
    return ::unlinkat(dir, name.c_str(), 0) == 0;
}

FileResult copyBundleTree(int from, int toDir, const std::string& toName, uid_t owner, gid_t group,
                          const CopyLimits& limits) {
    struct stat st {};
    // The source must be a folder owned by `owner`.
    if (::fstat(from, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner)
        return {false, "the new bundle is not the caller's folder"};
    // The staging name must not exist yet; it is created 0700.
    if (::mkdirat(toDir, toName.c_str(), 0700) != 0) return {false, "cannot create the staging folder"};
    FileResult r;
    {
        Budget budget{limits};
        UniqueFd dst(::openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dst && copyEntries(from, dst.get(), owner, group, budget, r.error, 0) &&
            ::fchown(dst.get(), owner, group) == 0 && ::fchmod(dst.get(), st.st_mode & kKeptBits) == 0)
            return {true, {}};
    }
    // `r.error` keeps the first specific error; the partial copy is then removed.
    if (r.error.empty()) r.error = "cannot copy the new bundle";
    removeTree(toDir, toName);
    return r;
}

std::string stagingName(const std::string& installedName, const std::string& tag, const std::string& unique) {
    // For example, "App" with tag "new" and unique "42" gives ".App.new-42".
    return "." + installedName + "." + tag + "-" + unique;
}

bool isStagingName(const std::string& installedName, const std::string& entry, const std::string& tag) {
    const std::string prefix = "." + installedName + "." + tag + "-";
    // At least one character must follow the prefix, so ".App.new-" alone does not match.
    return entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0;
}

FileResult swapIntoPlace(int dir, const std::string& stagedName, const std::string& installedName,
                         const std::string& asideName) {
    // With nothing installed, a plain rename is enough.
    if (!privileged::entryStat(dir, installedName)) {
        if (::renameat(dir, stagedName.c_str(), dir, installedName.c_str()) != 0)
            return {false, "cannot move the new bundle into place"};
        return {true, {}};
    }
    // One step where the file system allows: no moment without a bundle.
    if (::renameat2(dir, stagedName.c_str(), dir, installedName.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange, `stagedName` holds the old bundle. Success is reported even if
        // removing it fails.
        removeTree(dir, stagedName);  // now the old bundle
        return {true, {}};
    }
    // Only EINVAL or ENOSYS lead to the two-rename path. Any other error leaves both entries as
    // they were.
    if (errno != EINVAL && errno != ENOSYS)
        return {false, std::string("cannot swap the bundles: ") + std::strerror(errno)};
    if (::renameat(dir, installedName.c_str(), dir, asideName.c_str()) != 0)
        return {false, "cannot move the old bundle aside"};
    if (::renameat(dir, stagedName.c_str(), dir, installedName.c_str()) != 0) {
        // errno is saved because the restoring rename may overwrite it.
        int saved = errno;
        if (::renameat(dir, asideName.c_str(), dir, installedName.c_str()) != 0)
            return {false, "cannot restore the old bundle from " + asideName};
        return {false, std::string("cannot move the new bundle into place: ") + std::strerror(saved)};
    }
    // The old bundle is removed only after the new one is in place; a failed removal is not
    // reported.
    removeTree(dir, asideName);
    return {true, {}};
}

FileResult recoverLeftovers(int dir, const std::string& installedName) {
    auto names = namesIn(dir);
    if (!names) return {false, "cannot list the install folder"};
    FileResult r{true, {}};
    for (const auto& name : *names) {
        // With no bundle installed, the first "old" leftover that renames successfully becomes the
        // installed bundle; all others are removed.
        if (!isStagingName(installedName, name, "old")) continue;
        // A swap cut short between its two renames: the old bundle goes back.
        if (!privileged::entryStat(dir, installedName) &&
            ::renameat(dir, name.c_str(), dir, installedName.c_str()) == 0)
            continue;
        // A failed removal does not stop the loop, but the result becomes false and the last
        // failure's message is kept.
        if (!removeTree(dir, name)) r = {false, "cannot remove " + name};
    }
    for (const auto& name : *names) {
        // This uses the same listing; the entryStat check skips entries that have already
        // disappeared.
        if (isStagingName(installedName, name, "new") && privileged::entryStat(dir, name) && !removeTree(dir, name))
            r = {false, "cannot remove " + name};
    }
    return r;
}

}  // namespace quilvex::updater

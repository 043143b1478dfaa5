/*
 * Treats a bundle as a package-manager installation only when its resolved folder, and every
 * folder up to the root, is root-owned and not group- or other-writable, and the package's dpkg
 * file list names that folder.
 */
#include "update/SystemInstall.h"

#include <fstream>
#include <string>
#include <sys/stat.h>

namespace quilvex {
namespace fs = std::filesystem;

namespace {

// lstat makes a symbolic link at any level fail the S_ISDIR test.
bool rootsAloneAllTheWayUp(fs::path dir) {
    for (;;) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
            return false;
        if (dir == dir.root_path()) return true;
        dir = dir.parent_path();
    }
}

// dpkg's list of the package's files: one absolute path per line.
bool listedByThePackage(const fs::path& dir, const fs::path& dpkgInfoDir) {
    // An unreadable or missing list yields no lines, so the result is false.
    std::ifstream list(dpkgInfoDir / (std::string(kPackageName) + ".list"));
    for (std::string line; std::getline(list, line);)
        if (line == dir.string()) return true;
    return false;
}

}  // namespace

bool isSystemInstall(const fs::path& bundleRoot, const fs::path& dpkgInfoDir) {
    std::error_code ec;
    // Resolving links lets the path match dpkg's absolute entries. A missing bundle returns false.
    fs::path dir = fs::canonical(bundleRoot, ec);
    if (ec) return false;
    return rootsAloneAllTheWayUp(dir) && listedByThePackage(dir, dpkgInfoDir);
}

}  // namespace quilvex

#include "update/SystemInstall.h"

#include <sys/stat.h>

namespace quilvex {
namespace fs = std::filesystem;

bool isSystemInstall(const fs::path& bundleRoot) {
    std::error_code ec;
    fs::path dir = fs::canonical(bundleRoot, ec);
    if (ec) return false;
    for (;;) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
            return false;
        if (dir == dir.root_path()) return true;
        dir = dir.parent_path();
    }
}

}  // namespace quilvex

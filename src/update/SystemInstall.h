#pragma once
// Whether a bundle is an installation made by the package manager: dpkg lists the bundle among
// the package's files, and the bundle folder and every folder above it are owned by root and
// writable by no one else. Such a bundle is updated by whoever installed it (the package
// manager keeps its records of the files true); the update helper never replaces it. Ownership
// alone does not tell: a build tree made as root is root's too, and root may update it.
#include <filesystem>

namespace quilvex {

inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";
// The Debian package that installs the bundle and the helpers root-owned with their units.
inline constexpr const char* kPackageName = "quilvex";

bool isSystemInstall(const std::filesystem::path& bundleRoot,
                     const std::filesystem::path& dpkgInfoDir = kDpkgInfoDir);

}  // namespace quilvex

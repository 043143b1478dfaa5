#pragma once
// Whether a bundle is an installation its user cannot change: the bundle folder and every
// folder above it owned by root and writable by no one else, as the Debian package installs
// it. Such a bundle is updated by whoever installed it (the package manager keeps its records
// of the files true); the update helper never replaces it, as it replaces only a bundle its
// caller owns.
#include <filesystem>

namespace quilvex {

bool isSystemInstall(const std::filesystem::path& bundleRoot);

}  // namespace quilvex

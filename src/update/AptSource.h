#pragma once
// Our apt repository as a package install sees it: the source file the package puts into
// apt's configuration (deb822, signed by the key the package installs beside it), and what apt
// knows of the package (the installed version and the one an upgrade would bring). The
// client only reads these; apt itself, run by the user or the desktop's software updater,
// installs the update.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

inline constexpr const char* kAptSourcePath = "/etc/apt/sources.list.d/quilvex.sources";
inline constexpr const char* kAptKeyringPath = "/usr/share/keyrings/quilvex-archive-keyring.gpg";
inline constexpr const char* kAptSuite = "stable";
inline constexpr const char* kAptComponent = "main";
// PackageKit's D-Bus activation file: present where a software updater can install updates.
inline constexpr const char* kPackageKitService = "/usr/share/dbus-1/system-services/org.freedesktop.PackageKit.service";

// The source file the package installs for the repository at `repositoryURL`.
std::string aptSourceText(const std::string& repositoryURL);

// The repository URL of the first enabled stanza of our source file; nullopt when the file
// is missing, unreadable or names none.
std::optional<std::string> aptSourceURI(const std::filesystem::path& file = kAptSourcePath);

// What `apt-cache policy quilvex` says: the installed version and the candidate, each empty
// when apt says "(none)".
struct AptPolicy {
    std::string installed;
    std::string candidate;
    // A version apt would install over the present one.
    bool upgradeWaiting() const { return !candidate.empty() && candidate != installed; }
};
std::optional<AptPolicy> parseAptPolicy(std::string_view text);
// Runs apt-cache (an unprivileged read of apt's lists); nullopt when it cannot run or says
// nothing of the package.
std::optional<AptPolicy> readAptPolicy(const std::string& package);

// How a waiting update reaches this machine, in one line for the user.
std::string howPackageUpdatesArrive(const std::optional<std::string>& sourceURI, bool packageKit);

}  // namespace quilvex

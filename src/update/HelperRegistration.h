#pragma once
// Registration of the privileged update helper as a systemd system service with a socket
// unit. The states of the platform's daemon registration map onto the units:
//   enabled            units installed for this bundle and the socket enabled
//   requires approval  not (correctly) installed, and this process has no administrator
//                      rights: the user runs one command that installs them from a root-owned
//                      copy of the helper (the package's), never from this bundle
//   not registered     not installed, and this process may install them itself
#include "HelperUnits.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Shared.h"
#include "update/SystemInstall.h"
#include "update/UpdateDesktop.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

enum class HelperStatus { notRegistered, enabled, requiresApproval };

// How this copy of the application was installed: it decides what, if anything, the user is
// asked to do for the update helper.
enum class Installation {
    package,      // by the package manager: the package brings the helper and updates the bundle
    buildFolder,  // the bundle of a build tree: updated by building again, no helper asked for
    copy,         // any other copy: the guide offers the root-owned helper copy's --register
};
// A bundle that sits in a CMake build tree (its folder holds CMakeCache.txt).
bool isBuildFolderBundle(const std::filesystem::path& bundleRoot);

struct RegistrationResult {
    bool success = false;
    std::optional<std::string> message;
};

class HelperRegistration {
public:
    using Log = std::function<void(const std::string&)>;

    // The defaults key that remembers, per installation (the bundle's path), that the user was
    // told about the helper.
    static constexpr const char* kGuideShownKey = "UpdateHelperGuideShown";

    // `administrator`: whether this process may write the units itself (root). `defaults`
    // remembers across starts that the guide was shown (none: once per process).
    HelperRegistration(updater::HelperInstallPaths paths, std::shared_ptr<const Bundle> bundle,
                       Shared<bool>& helperReady, std::shared_ptr<UpdateDesktop> desktop, bool administrator, Log log,
                       Installation installation = Installation::copy, std::shared_ptr<Defaults> defaults = nullptr);

    HelperStatus status() const;
    // Makes sure the helper is registered. While it waits for the user's approval the answer
    // is "retry_installHelper" (the caller tries again after its pause); the guide with the
    // command is shown at most once per installation, without blocking anything. A package or
    // build-folder installation, and a copy with no root-owned helper to register, asks nothing:
    // the answer is final ("no_helper"), after at most one notice that says where updates come
    // from. Success sets helperReady.
    RegistrationResult installHelper();
    // The one command that installs the units, for the guide and the command line: the
    // root-owned helper copy's --register when one is installed, else installing the package.
    // Empty for a bundle path with a control character.
    std::string approvalCommand() const;

    const updater::HelperInstallPaths& paths() const { return paths_; }

private:
    void showApprovalGuidance();
    void tellWhereUpdatesComeFrom();
    // Whether this installation was told before; marks it told.
    bool firstTimeForThisInstallation();

    updater::HelperInstallPaths paths_;
    std::shared_ptr<const Bundle> bundle_;
    Shared<bool>& helperReady_;
    std::shared_ptr<UpdateDesktop> desktop_;
    bool administrator_;
    Log log_;
    Installation installation_;
    std::shared_ptr<Defaults> defaults_;
    bool guideShown_ = false;
};

}  // namespace quilvex

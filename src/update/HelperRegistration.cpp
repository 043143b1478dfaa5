/*
 * Decides whether the privileged update helper can be used for the running bundle, and registers
 * it when it can. installHelper reads status(): enabled when the helper's units are installed for
 * this bundle root, otherwise notRegistered for an administrator and requiresApproval for anyone
 * else. Both the enabled case and a registration that then connects set the shared helperReady
 * flag. Without approval the user gets either approval guidance or a notice about where updates
 * come from. Both go through firstTimeForThisInstallation, so at most one appears per object, and
 * none for a bundle root already stored in the defaults.
 */
#include "update/HelperRegistration.h"

#include "HelperInstall.h"
#include "NoFollow.h"
#include "UpdaterToolProtocol.h"
#include "platform/LocalizationKey.h"

#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

// Checks for CMakeCache.txt in the bundle's parent folder. A filesystem error counts as false.
bool isBuildFolderBundle(const fs::path& bundleRoot) {
    std::error_code ec;
    return fs::is_regular_file(bundleRoot.parent_path() / "CMakeCache.txt", ec);
}

HelperRegistration::HelperRegistration(updater::HelperInstallPaths paths, std::shared_ptr<const Bundle> bundle,
                                       Shared<bool>& helperReady, std::shared_ptr<UpdateDesktop> desktop,
                                       bool administrator, Log log, Installation installation,
                                       std::shared_ptr<Defaults> defaults)
    : paths_(std::move(paths)), bundle_(std::move(bundle)), helperReady_(helperReady), desktop_(std::move(desktop)),
      administrator_(administrator), log_(std::move(log)), installation_(installation), defaults_(std::move(defaults)) {}

// guideShown_ limits this to once per object, even without defaults. The stored root path means a
// bundle at a new location shows its message again.
bool HelperRegistration::firstTimeForThisInstallation() {
    if (guideShown_) return false;
    guideShown_ = true;
    const std::string installation = bundle_->root().string();
    if (!defaults_) return true;
    if (defaults_->stringValue(kGuideShownKey) == installation) return false;
    defaults_->set(kGuideShownKey, installation);
    return true;
}

HelperStatus HelperRegistration::status() const {
    if (updater::helperUnitsInstalled(paths_, bundle_->root())) return HelperStatus::enabled;
    // An administrator can register the helper directly; anyone else needs approval.
    return administrator_ ? HelperStatus::notRegistered : HelperStatus::requiresApproval;
}

std::string HelperRegistration::approvalCommand() const {
    return privileged::installCommand(paths_, bundle_->root(), kPackageName);
}

// Without a UI it returns before the once-only check, so the chance to show it is not used up.
void HelperRegistration::showApprovalGuidance() {
    auto ui = desktop_ ? desktop_->ui() : nullptr;
    if (!ui || !firstTimeForThisInstallation()) return;
    // Beside the window, never in front of it as a modal: updates can wait for the user.
    ui->showAlert({formatLocalized(bundle_->localizedString("UpdaterAuthUserTitle"), {}),
                   formatLocalized(bundle_->localizedString("UpdaterAuthUserGuideLinux"), {approvalCommand()}),
                   {"OK"}},
                  nullptr);
}

void HelperRegistration::tellWhereUpdatesComeFrom() {
    auto notifier = desktop_ ? desktop_->notifier() : nullptr;
    // The once-only check comes last, so it is spent only when a notice can actually be shown.
    // Package installs never get this notice.
    if (installation_ == Installation::package || !notifier || !firstTimeForThisInstallation()) return;
    const bool build = installation_ == Installation::buildFolder;
    notifier->show({"update-helper", bundle_->localizedString("UpdaterNoHelperTitle"),
                    bundle_->localizedString(build ? localizationKey("UpdaterNoHelperBuildMsg")
                                                          : localizationKey("UpdaterNoHelperCopyMsg"))});
}

RegistrationResult HelperRegistration::installHelper() {
    switch (status()) {
        case HelperStatus::enabled:
            helperReady_.store(true);
            return {true, std::nullopt};
        case HelperStatus::requiresApproval:
            // Only a copy with a root-owned helper to register has a command that works.
            if (installation_ != Installation::copy || !privileged::rootOwnedPath(paths_.program())) {
                if (log_) log_("Update helper: none for this installation; updates come from where it came");
                tellWhereUpdatesComeFrom();
                return {false, std::string("no_helper")};
            }
            // Read again after the caller's pause, never in a tight loop.
            showApprovalGuidance();
            return {false, std::string("retry_installHelper")};
        case HelperStatus::notRegistered: break;
    }
    // Registers the units for the helper program that sits beside the executable.
    auto installed = updater::installHelperUnits(paths_, bundle_->root(),
                                                 bundle_->executableDir() / updater::kHelperLabel);
    if (!installed.ok) {
        if (log_) log_("Update helper registration failed: " + installed.error);
        // These strings go back to the caller as error tokens, and only the log carries the
        // helper's own error text.
        return {false, std::string("SMError_2")};
    }
    // Reachable now? The connection is closed again without a request.
    if (!wire::connectTo(paths_.socketPath)) {
        if (log_) log_("Update helper did not respond after register");
        return {false, std::string("Helper did not respond after register.")};
    }
    helperReady_.store(true);
    return {true, std::nullopt};
}

}  // namespace quilvex

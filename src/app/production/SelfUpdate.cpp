#include "app/production/SelfUpdate.h"

#include "diagnostics/logger/Logger.h"
#include "update/AptSource.h"
#include "update/HelperHandOff.h"
#include "update/HelperRegistration.h"
#include "update/SystemInstall.h"
#include "update/Updater.h"

#include <unistd.h>

#include <filesystem>

namespace quilvex {

namespace {

std::mutex desktopMutex;
std::weak_ptr<UpdateDesktop> currentDesktop;

// Registration runs on the main queue: writing units or connecting is quick.
struct SystemdHelperRegistration final : HelperRegistrationService {
    explicit SystemdHelperRegistration(std::shared_ptr<HelperRegistration> r) : registration(std::move(r)) {}
    void installHelper(std::function<void(std::string)> completion) override {
        auto result = registration->installHelper();
        completion(result.message.value_or(""));
    }
    std::shared_ptr<HelperRegistration> registration;
};

}  // namespace

std::shared_ptr<HelperRegistrationService> makeSelfUpdate(Platform& platform, ProcessState& state,
                                                          std::shared_ptr<GlobalLogger> logs) {
    auto log = [logs](const std::string& line) { logs->writeLine(line); };
    auto desktop = std::make_shared<UpdateDesktop>(platform.queues->main());
    desktop->setNotifier(platform.desktopNotifier);
    {
        std::lock_guard lock(desktopMutex);
        currentDesktop = desktop;
    }
    auto pauses = std::make_shared<SleepingPauses>();
    auto updater = std::make_shared<Updater>(UpdaterSettings::fromPlatform(platform), state.helperReady,
                                             platform.clock, pauses, platform.random, log);
    // A package install's helper units come with the package, for its root-owned bundle.
    const bool systemInstall = isSystemInstall(platform.bundle->root());
    updater::HelperInstallPaths paths =
        systemInstall ? updater::packagedHelperPaths(platform.bundle->root()) : updater::HelperInstallPaths{};
    if (systemInstall) {
        std::weak_ptr<UpdateDesktop> weak = desktop;
        auto bundle = platform.bundle;
        updater->setSystemUpdateNotice([weak, bundle](const std::string& version) {
            auto d = weak.lock();
            auto notifier = d ? d->notifier() : nullptr;
            if (!notifier) return;
            // Read at the time of the notice: the source comes and goes with the package.
            const char* how = aptSourceURI() ? "UpdatePackageManagedMsg" : "UpdatePackageManualMsg";
            notifier->show({"update", bundle->localizedString("UpdatePackageManagedTitle"),
                            formatLocalized(bundle->localizedString(how), {version})});
        });
    }
    updater->setHandOff(std::make_shared<HelperHandOff>(state.vpnFlag, pauses, desktop, platform.bundle,
                                                        paths.socketPath, [logs] { logs->writeLogDump(); }, log));
    Updater::setShared(updater);
    auto installation = systemInstall                                  ? Installation::package
                        : isBuildFolderBundle(platform.bundle->root()) ? Installation::buildFolder
                                                                       : Installation::copy;
    // Only root with a running systemd registers a copy by itself; anyone else is shown the
    // command. A package install's units are the package's to write, and a build folder is
    // updated by building: the client writes no units for either.
    std::error_code ec;
    bool administrator = installation == Installation::copy && ::geteuid() == 0 &&
                         std::filesystem::exists("/run/systemd/system", ec);
    auto registration = std::make_shared<HelperRegistration>(paths, platform.bundle, state.helperReady, desktop,
                                                             administrator, log, installation,
                                                             platform.standardDefaults);
    return std::make_shared<SystemdHelperRegistration>(registration);
}

void connectSelfUpdateToDesktop(std::shared_ptr<UI> ui, std::function<void()> quit) {
    std::lock_guard lock(desktopMutex);
    if (auto desktop = currentDesktop.lock()) desktop->connect(std::move(ui), std::move(quit));
}

void connectSelfUpdateToWindow(std::function<std::shared_ptr<Window>()> window) {
    std::shared_ptr<UpdateDesktop> desktop;
    {
        std::lock_guard lock(desktopMutex);
        desktop = currentDesktop.lock();
    }
    auto updater = Updater::shared();
    if (!desktop || !updater) return;
    desktop->setWindow(window);
    std::weak_ptr<UpdateDesktop> weak = desktop;
    updater->setProgressHandler([weak](std::uint64_t written, std::optional<std::uint64_t> total) {
        auto d = weak.lock();
        if (!d) return;
        // Called on the update task for every chunk: the bar moves on the main queue.
        std::optional<double> fraction;
        if (total && *total > 0 && written < *total) fraction = double(written) / double(*total);
        d->main()->async([weak, fraction] {
            auto desk = weak.lock();
            if (auto w = desk ? desk->window() : nullptr) w->setDownloadProgress(fraction);
        });
    });
}

}  // namespace quilvex

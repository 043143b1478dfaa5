// quilvexctl update: the self-update's check and download, run by hand with the same Updater
// steps the application uses.
#include "Command.h"

#include "platform/Bundle.h"
#include "platform/Deployment.h"
#include "platform/Random.h"
#include "update/AptSource.h"
#include "update/HelperRegistration.h"
#include "update/SystemInstall.h"
#include "update/Updater.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace quilvexctl {
namespace {

// A bar on standard error while it is a terminal; nothing otherwise.
void drawProgress(std::uint64_t written, std::optional<std::uint64_t> total) {
    // When standard error is not a terminal nothing is drawn, so redirected output carries no bar.
    if (!::isatty(STDERR_FILENO)) return;
    constexpr int width = 30;
    double mib = static_cast<double>(written) / (1024 * 1024);
    if (total && *total > 0) {
        // The bar is proportional to the bytes written: 50 MiB of 200 MiB gives 30*50/200 = 7
        // hashes and 25%.
        int filled = static_cast<int>(width * written / *total);
        // The leading carriage return redraws the same terminal line on each call.
        std::fprintf(stderr, "\r[%-*s] %3d%% %.1f/%.1f MiB", width, std::string(static_cast<std::size_t>(filled), '#').c_str(),
                     static_cast<int>(100 * written / *total), mib, static_cast<double>(*total) / (1024 * 1024));
    } else {
        // With an unknown or zero total only the MiB count is shown.
        std::fprintf(stderr, "\r%.1f MiB", mib);
    }
    std::fflush(stderr);
}

// How this installation is updated and what the client reads as its helper's status.
int printStatus() {
    auto bundle = quilvex::Bundle::main();
    // A system install reads the packaged helper's paths; any other install uses default paths.
    const bool system = quilvex::isSystemInstall(bundle->root());
    auto paths = system ? quilvex::updater::packagedHelperPaths(bundle->root()) : quilvex::updater::HelperInstallPaths{};
    quilvex::Shared<bool> helperReady(false);
    // The registration is built only to query its status; the helper-ready flag starts false.
    quilvex::HelperRegistration registration(paths, bundle, helperReady, nullptr, false, nullptr);
    const char* helper = "not registered";
    // notRegistered keeps the default text.
    switch (registration.status()) {
        case quilvex::HelperStatus::enabled: helper = "enabled"; break;
        case quilvex::HelperStatus::requiresApproval: helper = "requires approval"; break;
        case quilvex::HelperStatus::notRegistered: break;
    }
    // With no version string in the bundle, "0.0.0" is printed.
    std::cout << "installed: " << bundle->infoString("CFBundleShortVersionString").value_or("0.0.0")
              << "\nbundle: " << bundle->root().string()
              << "\nupdated by: " << (system ? "the package manager" : "the client (update helper)") << "\n";
    if (system) {
        // What apt itself knows: the package's lists are as fresh as the last apt update.
        auto policy = quilvex::readAptPolicy(quilvex::kPackageName);
        std::error_code ec;
        // PackageKit counts as present only if its service path exists; an error while checking
        // counts as absent.
        bool packageKit = std::filesystem::exists(quilvex::kPackageKitService, ec);
        std::cout << "updates arrive: " << quilvex::howPackageUpdatesArrive(quilvex::aptSourceURI(), packageKit) << "\n"
                  << "waiting: "
                  << (policy && policy->upgradeWaiting() ? policy->candidate
                                                         : "none known to apt (its lists are as of the last apt update)")
                  << "\n";
    }
    std::cout << "helper: " << helper << "\n";
    return 0;
}

// The apt source file a package built for this deployment installs (packaging/make-deb.sh).
int printAptSource(const Options& opts) {
    auto loaded = loadDeployment(opts, "update");
    if (!loaded) return 1;
    // The apt source needs a repository URL; an empty one is an error.
    if (loaded->aptRepositoryURL.empty()) {
        std::cerr << "quilvexctl: the deployment names no apt repository (aptRepositoryURL)\n";
        return 1;
    }
    std::cout << quilvex::aptSourceText(loaded->aptRepositoryURL);
    return 0;
}

int updateMain(const Args& args) {
    Options opts(args, {"--deployment"}, {});
    // "status" accepts no options; "apt-source" may take --deployment.
    if (opts.ok && opts.positional.size() == 1 && opts.positional[0] == "status" && opts.values.empty())
        return printStatus();
    if (opts.ok && opts.positional.size() == 1 && opts.positional[0] == "apt-source") return printAptSource(opts);
    // Anything other than check or download is a usage error.
    if (!opts.ok || opts.positional.size() != 1 ||
        (opts.positional[0] != "check" && opts.positional[0] != "download"))
        return usageError("update");
    auto loaded = loadDeployment(opts, "update");
    if (!loaded) return 1;
    const quilvex::Deployment& deployment = *loaded;
    auto bundle = quilvex::Bundle::main();
    // The steps are driven here directly: no helper is waited for and nothing is installed.
    quilvex::Shared<bool> helperReady(true);
    quilvex::Updater updater(quilvex::UpdaterSettings::fromDeployment(deployment, *bundle), helperReady,
                             quilvex::SystemClock::shared(), std::make_shared<quilvex::SleepingPauses>(),
                             quilvex::SystemRandom::shared(),
                             [](const std::string& line) { std::cerr << line << "\n"; });
    const auto& settings = updater.settings();
    // check reports the release key: configured, absent but unsigned allowed, or absent with
    // unsigned releases refused.
    if (opts.positional[0] == "check") {
        std::cout << "release key: "
                  << (!settings.publicKey.empty() ? "configured"
                      : settings.allowUnsigned  ? "none (the deployment allows unsigned releases)"
                                                : "none configured: unsigned releases are never installed")
                  << "\n";
    }
    auto info = updater.fetchLatestInfo();
    // No release information ends with 1.
    if (!info) return 1;
    const std::string& installed = updater.settings().currentVersion;
    // Whether the published version is newer than the installed one decides "update available".
    bool newer = quilvex::isNewer(info->version, installed);
    if (opts.positional[0] == "check") {
        std::cout << "installed: " << installed << "\nlatest: " << info->version << " (" << info->fileName
                  << ")\nupdate available: " << (newer ? "yes" : "no") << "\n";
        return 0;
    }
    // download draws the progress bar as bytes arrive.
    updater.setProgressHandler(drawProgress);
    auto app = updater.fetchRelease(*info);
    // Ends the bar's line so later output starts on a new one.
    if (::isatty(STDERR_FILENO)) std::cerr << "\n";
    // The archive is not needed once unpacked.
    std::error_code ec;
    // The archive is removed whether or not unpacking succeeded; the error code keeps a missing
    // file from throwing.
    std::filesystem::remove(updater.settings().updateDir / info->fileName, ec);
    if (!app) return 1;
    // On success the unpacked application's path is printed.
    std::cout << app->string() << "\n";
    return 0;
}

}  // namespace

// Registers the update group's usage text and entry point.
QUILVEXCTL_GROUP("update",
                 "quilvexctl update status                        how this installation is updated, the helper's status\n"
                 "quilvexctl update check [--deployment FILE]     installed and latest version, whether to update\n"
                 "quilvexctl update download [--deployment FILE]  download, verify and unpack the latest release\n"
                 "quilvexctl update apt-source [--deployment FILE]  the apt source file the package installs",
                 updateMain);

}  // namespace quilvexctl

#pragma once
// The VPN layer on Linux: a small per-user service of our own, living as a library inside
// every program that needs it (the client and quilvexctl), not as a daemon.
// - Configurations: one JSON file per configuration in $XDG_CONFIG_HOME/quilvex/vpn/ (folder
//   0700, files 0600, replaced atomically). The configuration text is not among them: the
//   protocol only references the secret-store item.
// - Sessions: starting one launches the tunnel provider program from the bundle's system
//   extension folder as a detached process, so the tunnel outlives the program that started
//   it; stopping one sends it SIGTERM. The provider publishes its status in the runtime
//   folder (ProviderStatusFile.h). A provider that dies without a word (SIGKILL, a crash) is
//   seen through its process descriptor and announced as disconnected at once.
// - Notifications: an inotify watch on both folders posts status and configuration changes,
//   so every process of the user sees what any of them did.
// - System extension requests: the "installed" version is recorded in a small file; an
//   activation checks that the provider program is in place and runnable.
#include "platform/Bundle.h"
#include "platform/Locations.h"
#include "platform/NotificationCenter.h"
#include "platform/Queue.h"
#include "platform/ProviderStatusFile.h"
#include "platform/Random.h"
#include "platform/VpnService.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace quilvex {

class LinuxVpnService final : public VpnService, public std::enable_shared_from_this<LinuxVpnService> {
public:
    struct Paths {
        std::filesystem::path configurations;    // the JSON files
        std::filesystem::path status;            // the providers' status files
        std::filesystem::path extensionRecord;   // the installed extension version
        std::filesystem::path extensionsFolder;  // the bundle's Contents/Library/SystemExtensions
    };
    static Paths pathsFor(const Bundle& mainBundle, const Locations& locations);

    // Starts watching at once; the watch ends with the object.
    static std::shared_ptr<LinuxVpnService> create(Paths paths, std::shared_ptr<Queue> main,
                                                   std::shared_ptr<NotificationCenter> notifications,
                                                   std::shared_ptr<RandomSource> random);
    ~LinuxVpnService() override;

    std::shared_ptr<TunnelProviderManager> makeManager() override;
    void loadAllFromPreferences(LoadAllCompletion completion) override;
    bool holdsUnreadableConfigurations() const override;
    void saveToPreferences(const std::shared_ptr<TunnelProviderManager>& manager, Completion completion) override;
    void removeFromPreferences(const std::shared_ptr<TunnelProviderManager>& manager, Completion completion) override;
    void loadFromPreferences(const std::shared_ptr<TunnelProviderManager>& manager, Completion completion) override;
    void submitPropertiesRequest(const std::string& extensionIdentifier,
                                 std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;
    void submitActivationRequest(const std::string& extensionIdentifier,
                                 std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

    // The provider program of the bundle's (first) system extension; nullopt when missing.
    std::optional<std::filesystem::path> providerExecutable() const;
    const Paths& paths() const { return *paths_; }

    struct Watcher;
    class Session;

private:
    LinuxVpnService(Paths paths, std::shared_ptr<Queue> main, std::shared_ptr<NotificationCenter> notifications,
                    std::shared_ptr<RandomSource> random);
    std::shared_ptr<TunnelProviderSession> sessionFor(const std::string& identifier);
    void statusFileChanged(const std::string& identifier);
    void watchProvider(const Session& session, const std::optional<ProviderStatusRecord>& record);
    void complete(Completion completion, std::optional<Error> error);

    std::shared_ptr<const Paths> paths_;
    std::shared_ptr<Queue> main_;
    std::shared_ptr<NotificationCenter> notifications_;
    std::shared_ptr<RandomSource> random_;
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Session>> sessions_;
    std::shared_ptr<Watcher> watcher_;
};

}  // namespace quilvex

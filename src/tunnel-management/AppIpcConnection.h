#pragma once
// The application's side of the provider IPC: for each activation attempt it connects to the
// tunnel provider's socket and registers, exporting an object the provider calls back to ask
// for its configuration; for each such request it connects again and sends the text.
// Before a single message is sent the peer is checked: it must run as this user and be the
// provider program of this very bundle. A provider that is still starting is given a few
// seconds to open its socket (the system's VPN layer starts it on demand).
#include "platform/Queue.h"
#include "platform/UnixSocket.h"
#include "tunnel-management/IpcLink.h"
#include "tunnel-management/TunnelEnvironment.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quilvex {

// What the application exports to the provider.
class AppCommunication {
public:
    virtual ~AppCommunication() = default;
    virtual void getConfigFromNETunnelProviderProtocol(const ProviderProtocol& protocol) = 0;
};

class AppIpcConnection final : public ProviderRegistration, public std::enable_shared_from_this<AppIpcConnection> {
public:
    struct Settings {
        std::filesystem::path socketPath;          // the provider's socket
        std::filesystem::path providerExecutable;  // the only program accepted as peer
        std::chrono::milliseconds connectWait{5000};
        std::chrono::milliseconds retryInterval{100};
        std::chrono::milliseconds replyTimeout{10000};
    };
    // `worker`: where connecting and waiting happen (never the main queue).
    AppIpcConnection(Settings settings, std::shared_ptr<Queue> worker);

    // The object exported on each registration (a new AppIpcProxy in production).
    std::function<std::shared_ptr<AppCommunication>()> makeExportedObject;

    // Completions get "success" or "failure", once, on a worker or reader thread.
    void registerWithExtension(std::shared_ptr<AppCommunication> exported, std::function<void(std::string)> completion);
    void sendConfig(std::string config, std::shared_ptr<AppCommunication> exported,
                    std::function<void(std::string)> completion);

    // ProviderRegistration
    void registerWithProvider(std::function<void(std::string)> completion) override;

    bool hasCurrentConnection() const;
    std::shared_ptr<AppCommunication> delegate() const { return delegate_.lock(); }

private:
    void connect(std::shared_ptr<AppCommunication> exported, IpcMessage call, std::function<void(std::string)> completion,
                 int attemptsLeft);
    bool peerIsProvider(const UnixConnection& connection) const;

    Settings settings_;
    std::shared_ptr<Queue> worker_;
    mutable std::mutex mutex_;
    std::shared_ptr<IpcLink> currentConnection_;
    std::weak_ptr<AppCommunication> delegate_;
};

}  // namespace quilvex

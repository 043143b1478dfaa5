#pragma once
// The tunnel provider's side of the provider IPC: listens on the provider's socket, accepts
// connections only from processes of the same user that run one of the bundle's own client
// programs (checked before a byte is read), answers registrations with "success", keeps the
// configuration text the application sends, and asks the application for it over the latest
// connection. A replaced connection is closed; at most kMaxConnections are open at once, and
// one that stays silent for kIdleTimeout ends. Thread-safe; the waits block the calling thread.
#include "platform/UnixSocket.h"
#include "tunnel-management/IpcLink.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quilvex {

class ProviderIpcConnection : public std::enable_shared_from_this<ProviderIpcConnection> {
public:
    static constexpr std::size_t kMaxConnections = 4;
    static constexpr std::chrono::milliseconds kIdleTimeout{30000};

    // `clientExecutables`: the programs whose processes may connect. `networkReady`: asked at
    // each registration; the answer is "failure" when it says no (the network helper is missing
    // and the provider may not change the network itself), which makes the application show its
    // approval alert. None: always "success".
    ProviderIpcConnection(std::filesystem::path socketPath, std::vector<std::filesystem::path> clientExecutables,
                          std::function<bool()> networkReady = {});
    ~ProviderIpcConnection();

    // Starts listening and accepting. False with `why` set when the socket cannot be made.
    [[nodiscard]] bool listen(std::string* why = nullptr);
    void close();

    // Waits until an application has registered; false when `timeout` passed first.
    bool waitForRegistration(std::chrono::milliseconds timeout);
    // Asks the application behind the latest connection for the configuration text.
    bool requestConfig(const ProviderProtocol& protocol);
    // The text once it arrived (isConfigReady); nullopt when `timeout` passed first.
    std::optional<std::string> waitForConfig(std::chrono::milliseconds timeout);

    std::size_t refusedPeers() const;
    // Connections open now (for tests and diagnostics).
    std::size_t openConnections() const;

private:
    void acceptLoop();
    void handle(const IpcMessage& call, IpcLink::Reply reply);
    bool peerIsClient(const UnixConnection& connection) const;

    std::filesystem::path socketPath_;
    std::vector<std::filesystem::path> clientExecutables_;
    std::function<bool()> networkReady_;
    std::unique_ptr<UnixListener> listener_;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<IpcLink> currentConnection_;
    bool registered_ = false;
    std::optional<std::string> configTmp_;
    bool isConfigReady_ = false;
    std::size_t refused_ = 0;
    std::size_t open_ = 0;
};

}  // namespace quilvex

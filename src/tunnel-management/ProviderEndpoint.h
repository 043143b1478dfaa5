#pragma once
// The tunnel provider's side of the provider IPC: listens on the provider's socket, accepts
// connections from processes of the same user only, answers registrations with "success",
// keeps the configuration text the application sends, and asks the application for it over
// the latest connection. Thread-safe; the waits block the calling thread.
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

namespace quilvex {

class ProviderEndpoint : public std::enable_shared_from_this<ProviderEndpoint> {
public:
    // `networkReady`: asked at each registration; the answer is "failure" when it says no (the
    // network helper is missing and the provider may not change the network itself), which
    // makes the application show its approval alert. None: always "success".
    explicit ProviderEndpoint(std::filesystem::path socketPath, std::function<bool()> networkReady = {});
    ~ProviderEndpoint();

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

private:
    void acceptLoop();
    void handle(const IpcMessage& call, IpcLink::Reply reply);

    std::filesystem::path socketPath_;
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
};

}  // namespace quilvex

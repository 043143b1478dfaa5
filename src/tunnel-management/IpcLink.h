#pragma once
// One live connection between the application and the tunnel provider, from either end:
// a reader thread takes each incoming message; calls go to the call handler, replies to the
// completion of the call they answer. A malformed message ends the link; so does the peer
// going away. When it ends, every unanswered call completes with nullopt and the closed
// handler runs, once.
#include "platform/UnixSocket.h"
#include "tunnel-management/IpcMessage.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quilvex {

class IpcLink : public std::enable_shared_from_this<IpcLink> {
public:
    using Reply = std::function<void(std::string)>;
    // Runs on the reader thread; `reply` may be called later from any thread (once).
    using CallHandler = std::function<void(const IpcMessage& call, Reply reply)>;
    using ReplyHandler = std::function<void(std::optional<std::string>)>;

    // `idleTimeout`: the link ends when the peer sends nothing for that long.
    static std::shared_ptr<IpcLink> start(std::unique_ptr<UnixConnection> connection, CallHandler onCall,
                                          std::function<void()> onClosed,
                                          std::optional<std::chrono::milliseconds> idleTimeout = std::nullopt);

    // Sends a call. `onReply` (may be empty for calls without reply) gets the reply text, or
    // nullopt when the link ends first. False when the call could not be sent; `onReply` then
    // gets nullopt as well.
    bool call(IpcMessage call, ReplyHandler onReply);
    // Ends the link; the reader thread finishes.
    void close();
    bool closed() const;

    IpcLink(std::unique_ptr<UnixConnection> connection, CallHandler onCall, std::function<void()> onClosed,
            std::optional<std::chrono::milliseconds> idleTimeout = std::nullopt);

private:
    void run();
    void finish();

    std::unique_ptr<UnixConnection> connection_;
    std::optional<std::chrono::milliseconds> idleTimeout_;
    mutable std::mutex mutex_;
    CallHandler onCall_;
    std::function<void()> onClosed_;
    std::map<std::uint64_t, ReplyHandler> pending_;
    std::uint64_t nextId_ = 1;
    bool closed_ = false;
};

}  // namespace quilvex

/*
 * Runs one connection's message loop on its own detached thread: start makes the link and the
 * thread, run decodes each payload, sends calls to the call handler and replies to the handler
 * stored under their number, and finish ends the link. The mutex guards the handlers, the pending
 * map, the id counter and the closed flag, and every handler runs with the lock released. close
 * only shuts the connection down; closed_ turns true later, when the reader thread reaches finish.
 */
#include "tunnel-management/IpcLink.h"

#include <thread>
#include <utility>

namespace quilvex {

IpcLink::IpcLink(std::unique_ptr<UnixConnection> connection, CallHandler onCall, std::function<void()> onClosed,
                 std::optional<std::chrono::milliseconds> idleTimeout)
    : connection_(std::move(connection)), idleTimeout_(idleTimeout), onCall_(std::move(onCall)),
      onClosed_(std::move(onClosed)) {}

// Links must be made here: run relies on weak_from_this, which is empty unless a shared_ptr owns
// the link.
std::shared_ptr<IpcLink> IpcLink::start(std::unique_ptr<UnixConnection> connection, CallHandler onCall,
                                        std::function<void()> onClosed,
                                        std::optional<std::chrono::milliseconds> idleTimeout) {
    auto link = std::make_shared<IpcLink>(std::move(connection), std::move(onCall), std::move(onClosed), idleTimeout);
    // The thread keeps the link alive until the stream ends.
    std::thread([link] { link->run(); }).detach();
    return link;
}

void IpcLink::run() {
    for (;;) {
        auto payload = connection_->receive(idleTimeout_);
        if (!payload) break;
        auto message = decodeIpcMessage(*payload);
        if (!message) break;  // never trusted: the link ends
        if (message->kind == IpcMessage::Kind::reply) {
            ReplyHandler handler;
            {
                std::lock_guard lock(mutex_);
                auto it = pending_.find(message->id);
                // A reply whose number has no handler is dropped: the call was sent without one,
                // or it was already answered.
                if (it == pending_.end()) continue;
                // The handler is taken out under the lock but run after it is released, so it may
                // send another call without deadlocking.
                handler = std::move(it->second);
                pending_.erase(it);
            }
            if (handler) handler(message->text);
            continue;
        }
        CallHandler onCall;
        {
            std::lock_guard lock(mutex_);
            onCall = onCall_;
        }
        if (!onCall) continue;
        // The reply holds only a weak pointer, so a late reply to a link that no longer exists is
        // dropped.
        std::weak_ptr<IpcLink> weak = weak_from_this();
        auto id = message->id;
        onCall(*message, [weak, id](std::string text) {
            auto self = weak.lock();
            if (!self) return;
            IpcMessage reply{IpcMessage::Kind::reply, id, "", std::move(text), std::nullopt};
            if (!self->connection_->send(encodeIpcMessage(reply))) self->close();
        });
    }
    finish();
}

void IpcLink::finish() {
    std::map<std::uint64_t, ReplyHandler> pending;
    std::function<void()> onClosed;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending.swap(pending_);
        // Taking the closed handler out of the member is what makes it run once.
        onClosed = std::exchange(onClosed_, nullptr);
        onCall_ = nullptr;  // handlers may hold their owners: let them go
    }
    connection_->shutdown();
    for (auto& [id, handler] : pending)
        if (handler) handler(std::nullopt);
    if (onClosed) onClosed();
}

bool IpcLink::call(IpcMessage call, ReplyHandler onReply) {
    call.kind = IpcMessage::Kind::call;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            if (onReply) onReply(std::nullopt);
            return false;
        }
        call.id = nextId_++;
        if (onReply) pending_[call.id] = std::move(onReply);
    }
    if (connection_->send(encodeIpcMessage(call))) return true;
    close();  // the reader thread then fails what is pending
    return false;
}

void IpcLink::close() { connection_->shutdown(); }

bool IpcLink::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace quilvex

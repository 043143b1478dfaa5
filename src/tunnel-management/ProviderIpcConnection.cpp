/*
 * Runs the provider's listening socket. listen starts a thread in acceptLoop, which vets each peer
 * and wraps it in an IpcLink whose calls reach handle on that link's reader thread. handle records
 * registrations and configuration text and wakes the waiters through changed_, while requestConfig
 * calls back on the latest link. One mutex guards the current link, the flags, the text and the
 * counters. The object must be owned by a shared_ptr, because the link callbacks reach it through
 * weak_from_this.
 */
#include "tunnel-management/ProviderIpcConnection.h"

#include "platform/DetachedProcess.h"
#include "tunnel-management/ProviderContract.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace quilvex {

ProviderIpcConnection::ProviderIpcConnection(std::filesystem::path socketPath,
                                             std::vector<std::filesystem::path> clientExecutables,
                                             std::function<bool()> networkReady)
    : socketPath_(std::move(socketPath)),
      clientExecutables_(std::move(clientExecutables)),
      networkReady_(std::move(networkReady)) {}

// The accept thread uses this object directly, so it is joined before any member is destroyed.
ProviderIpcConnection::~ProviderIpcConnection() {
    close();
    if (acceptThread_.joinable()) acceptThread_.join();
}

bool ProviderIpcConnection::listen(std::string* why) {
    listener_ = UnixListener::listen(socketPath_, why);
    if (!listener_) return false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ProviderIpcConnection::close() {
    if (listener_) listener_->close();
    std::shared_ptr<IpcLink> link;
    {
        std::lock_guard lock(mutex_);
        // The link is taken out, so a requestConfig after close finds none and returns false.
        link = std::move(currentConnection_);
    }
    if (link) link->close();
}

bool ProviderIpcConnection::peerIsClient(const UnixConnection& connection) const {
    auto peer = connection.peerCredentials();
    // A peer without readable credentials, or of another user, is refused before its program is
    // checked.
    if (!peer || peer->uid != ::getuid()) return false;
    return std::any_of(clientExecutables_.begin(), clientExecutables_.end(),
                       [&](const auto& exe) { return processRuns(peer->pid, exe); });
}

void ProviderIpcConnection::acceptLoop() {
    std::weak_ptr<ProviderIpcConnection> weak = weak_from_this();
    while (auto connection = listener_->accept()) {
        std::lock_guard lock(mutex_);
        // Another user's process, another program of this user, or one too many: closed
        // before a byte is read, and no thread is spent on it.
        if (open_ >= kMaxConnections || !peerIsClient(*connection)) {
            ++refused_;
            continue;
        }
        // The count goes up here and down in the link's closed handler, which IpcLink runs once,
        // so open_ tracks live links: with four open, a fifth connection is refused.
        ++open_;
        // The link is stored before its first message is handled (the handler takes the same
        // lock), so a provider that asks for its configuration right after the registration
        // always finds the connection to call back on.
        auto previous = std::exchange(
            currentConnection_,
            IpcLink::start(
                std::move(connection),
                [weak](const IpcMessage& call, IpcLink::Reply reply) {
                    if (auto self = weak.lock()) self->handle(call, std::move(reply));
                },
                [weak] {
                    if (auto self = weak.lock()) {
                        std::lock_guard lock(self->mutex_);
                        --self->open_;
                    }
                },
                kIdleTimeout));
        // The latest connection is the one used to call back; an older one is done with.
        if (previous) previous->close();
    }
}

void ProviderIpcConnection::handle(const IpcMessage& call, IpcLink::Reply reply) {
    if (call.selector == kRegisterSelector) {
        {
            std::lock_guard lock(mutex_);
            registered_ = true;
        }
        // Waiters are woken after the lock is released. The flag is never cleared, so a later
        // waitForRegistration returns at once.
        changed_.notify_all();
        // networkReady_ runs without the lock, on the link's reader thread; an empty one means
        // success.
        reply(!networkReady_ || networkReady_() ? provider::kRegistrationSuccess : provider::kRegistrationFailure);
    } else if (call.selector == kSendConfigSelector) {
        {
            std::lock_guard lock(mutex_);
            // A later send replaces the text; the ready flag is never reset.
            configTmp_ = call.text;
            isConfigReady_ = true;
        }
        changed_.notify_all();
        // Any other selector, a configuration request included, is left unanswered.
        reply(provider::kRegistrationSuccess);
    }
}

bool ProviderIpcConnection::waitForRegistration(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return registered_; });
}

bool ProviderIpcConnection::requestConfig(const ProviderProtocol& protocol) {
    std::shared_ptr<IpcLink> link;
    {
        std::lock_guard lock(mutex_);
        link = currentConnection_;
    }
    if (!link) return false;
    // No reply handler is given, so any reply is dropped; waitForConfig waits for the text to
    // arrive in a send-config call instead. The id 0 is replaced inside call.
    return link->call({IpcMessage::Kind::call, 0, kGetConfigSelector, "", protocol}, nullptr);
}

std::optional<std::string> ProviderIpcConnection::waitForConfig(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return isConfigReady_; })) return std::nullopt;
    return configTmp_;
}

std::size_t ProviderIpcConnection::openConnections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ProviderIpcConnection::refusedPeers() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

}  // namespace quilvex

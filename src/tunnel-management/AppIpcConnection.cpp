#include "tunnel-management/AppIpcConnection.h"

#include "platform/DetachedProcess.h"
#include "tunnel-management/ProviderContract.h"

#include <utility>

#include <unistd.h>

namespace quilvex {
namespace fs = std::filesystem;

AppIpcConnection::AppIpcConnection(Settings settings, std::shared_ptr<Queue> worker)
    : settings_(std::move(settings)), worker_(std::move(worker)) {}

void AppIpcConnection::registerWithProvider(std::function<void(std::string)> completion) {
    registerWithExtension(makeExportedObject ? makeExportedObject() : nullptr, std::move(completion));
}

void AppIpcConnection::registerWithExtension(std::shared_ptr<AppCommunication> exported,
                                          std::function<void(std::string)> completion) {
    IpcMessage call{IpcMessage::Kind::call, 0, kRegisterSelector, "", std::nullopt};
    int attempts = static_cast<int>(settings_.connectWait / settings_.retryInterval) + 1;
    auto self = shared_from_this();
    worker_->async([self, exported, call, completion = std::move(completion), attempts] {
        self->connect(exported, call, completion, attempts);
    });
}

void AppIpcConnection::sendConfig(std::string config, std::shared_ptr<AppCommunication> exported,
                               std::function<void(std::string)> completion) {
    IpcMessage call{IpcMessage::Kind::call, 0, kSendConfigSelector, std::move(config), std::nullopt};
    auto self = shared_from_this();
    // The provider asked: it is listening, so no waiting for its socket.
    worker_->async([self, exported, call = std::move(call), completion = std::move(completion)] {
        self->connect(exported, call, completion, 1);
    });
}

bool AppIpcConnection::peerIsProvider(const UnixConnection& connection) const {
    auto peer = connection.peerCredentials();
    return peer && peer->uid == ::getuid() && processRuns(peer->pid, settings_.providerExecutable);
}

void AppIpcConnection::connect(std::shared_ptr<AppCommunication> exported, IpcMessage call,
                            std::function<void(std::string)> completion, int attemptsLeft) {
    {
        std::lock_guard lock(mutex_);
        delegate_ = exported;
    }
    auto connection = UnixConnection::connect(settings_.socketPath);
    if (!connection) {
        if (--attemptsLeft > 0) {
            std::weak_ptr<AppIpcConnection> weak = weak_from_this();
            worker_->asyncAfter(settings_.retryInterval, [weak, exported, call, completion, attemptsLeft] {
                if (auto self = weak.lock()) self->connect(exported, call, completion, attemptsLeft);
                else completion(provider::kRegistrationFailure);
            });
            return;
        }
        completion(provider::kRegistrationFailure);
        return;
    }
    if (!peerIsProvider(*connection)) {
        // Something else sits on the provider's socket: not a byte goes to it.
        completion(provider::kRegistrationFailure);
        return;
    }

    std::weak_ptr<AppIpcConnection> weak = weak_from_this();
    // The exported object lives as long as the connection, as the provider may call it later.
    auto onCall = [exported](const IpcMessage& m, IpcLink::Reply) {
        if (m.selector == kGetConfigSelector && m.protocol && exported) exported->getConfigFromNETunnelProviderProtocol(*m.protocol);
    };
    std::shared_ptr<std::weak_ptr<IpcLink>> linkSlot = std::make_shared<std::weak_ptr<IpcLink>>();
    auto onClosed = [weak, linkSlot] {
        // The connection's error handler: it stops being the current one.
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->currentConnection_ && self->currentConnection_ == linkSlot->lock()) self->currentConnection_.reset();
    };
    auto link = IpcLink::start(std::move(connection), onCall, onClosed);
    *linkSlot = link;
    std::shared_ptr<IpcLink> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(currentConnection_, link);
    }
    // The latest connection is the current one; the one it replaces is closed, never left
    // open (with its reader thread) until the provider goes.
    if (previous) previous->close();
    // A registration's connection stays open: the provider asks for its configuration on it.
    // A configuration's is done once answered.
    const bool closeWhenAnswered = call.selector == kSendConfigSelector;
    auto once = std::make_shared<std::once_flag>();
    std::weak_ptr<IpcLink> weakLink = link;
    auto finish = [once, completion, weakLink, closeWhenAnswered](std::string text, bool timedOut) {
        std::call_once(*once, [&] {
            if (auto l = weakLink.lock(); l && (timedOut || closeWhenAnswered)) l->close();
            completion(std::move(text));
        });
    };
    link->call(call, [finish](std::optional<std::string> reply) {
        finish(reply ? *reply : std::string(provider::kRegistrationFailure), false);
    });
    // A provider that never answers is treated as gone, and its connection closed.
    worker_->asyncAfter(settings_.replyTimeout, [weakLink, finish] {
        if (auto l = weakLink.lock(); l && !l->closed()) finish(provider::kRegistrationFailure, true);
    });
}

bool AppIpcConnection::hasCurrentConnection() const {
    std::lock_guard lock(mutex_);
    return currentConnection_ && !currentConnection_->closed();
}

}  // namespace quilvex

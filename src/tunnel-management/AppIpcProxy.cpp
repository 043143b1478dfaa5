/*
 * Answers the provider's configuration request by loading the configuration text named by the
 * protocol's password reference from the keychain. It sends that text back, or the
 * no-configuration answer, over a fresh connection.
 */
#include "tunnel-management/AppIpcProxy.h"

#include "tunnel-management/ProviderContract.h"


namespace quilvex {

AppIpcProxy::AppIpcProxy(std::weak_ptr<AppIpcConnection> connection, std::shared_ptr<const Keychain> keychain)
    : connection_(std::move(connection)), keychain_(std::move(keychain)) {}

void AppIpcProxy::getConfigFromNETunnelProviderProtocol(const ProviderProtocol& protocol) {
    auto connection = connection_.lock();
    // Once the connection is gone the request is dropped without an answer.
    if (!connection) return;
    std::optional<std::string> text;
    if (protocol.passwordReference) text = keychain_->loadConfig(*protocol.passwordReference);
    std::string message = text ? std::move(*text) : std::string(provider::kNoConfigAnswer);
    // shared_from_this requires this proxy to be owned by a shared_ptr. The result is ignored.
    connection->sendConfig(std::move(message), shared_from_this(), [](std::string) {});
}

}  // namespace quilvex

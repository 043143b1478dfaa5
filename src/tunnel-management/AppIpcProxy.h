#pragma once
// The object the application exports to the tunnel provider: answers its request for the
// configuration with the text from the secret store, on a fresh connection, or with
// "falseTunnelConfigFromIPC" when there is none.
#include "tunnel-config/keychain/Keychain.h"
#include "tunnel-management/AppIpcConnection.h"

#include <memory>

namespace quilvex {

class AppIpcProxy final : public AppCommunication, public std::enable_shared_from_this<AppIpcProxy> {
public:
    AppIpcProxy(std::weak_ptr<AppIpcConnection> connection, std::shared_ptr<const Keychain> keychain);
    void getConfigFromNETunnelProviderProtocol(const ProviderProtocol& protocol) override;

private:
    std::weak_ptr<AppIpcConnection> connection_;
    std::shared_ptr<const Keychain> keychain_;
};

}  // namespace quilvex

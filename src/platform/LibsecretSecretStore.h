#pragma once
// The secret store on the freedesktop Secret Service (gnome-keyring, KeePassXC, ...) through
// libsecret. Items go into the default collection (the user's login keyring). The persistent
// reference is a random id kept as an attribute of the item, so the store can find an item by
// it after any restart. Needs a session bus; without one every call fails (no item is lost).
#include "platform/Random.h"
#include "platform/SecretStore.h"

#include <memory>

namespace quilvex {

class LibsecretSecretStore final : public SecretStore {
public:
    // `random` makes the ids behind persistent references.
    explicit LibsecretSecretStore(std::shared_ptr<RandomSource> random = SystemRandom::shared());

    SecretResult<PersistentRef> add(const GenericPasswordItem& item) override;
    SecretResult<std::string> secret(const PersistentRef& ref) override;
    SecretStatus exists(const PersistentRef& ref) override;
    SecretStatus remove(const PersistentRef& ref) override;
    SecretResult<std::vector<PersistentRef>> references(const std::string& service) override;

    // The process-wide store of the running application.
    static std::shared_ptr<SecretStore> shared();

    // The schema name the items carry ("xdg:schema"), for the store's own tools.
    static const char* schemaName();

private:
    std::shared_ptr<RandomSource> random_;
};

}  // namespace quilvex

#pragma once
// The secret store (the keychain on macOS): generic-password items, each found again through
// a persistent reference. The reference is an opaque byte string the store hands out when an
// item is added; it is the only handle callers keep, and it survives restarts.
//
// Every call is synchronous and may be made from any thread; the store serialises access
// itself. No call logs or keeps the secret anywhere but in the store.
#include <cstdint>
#include <string>
#include <vector>

namespace quilvex {

using PersistentRef = std::vector<std::uint8_t>;

// What a call came to. `itemNotFound` is kept apart from every other failure: a caller must
// be able to tell "the item is gone" from "the store could not answer".
enum class SecretStatus {
    success,
    itemNotFound,
    failure,  // the store is unreachable, locked, refused the call, ...
};

template <class T>
struct SecretResult {
    SecretStatus status = SecretStatus::failure;
    T value{};           // meaningful on success only
    std::string detail;  // why it failed, for diagnostics; never holds the secret

    bool ok() const { return status == SecretStatus::success; }
};

// A generic-password item as it is added. Items are never shared with other devices and are
// readable once the user's store is unlocked after login.
struct GenericPasswordItem {
    std::string label;        // shown to the user by the store's own tools
    std::string account;      // unique per item
    std::string description;  // the item's kind
    std::string service;      // groups the items of one application
    std::string accessGroup;  // the application group allowed to read it
    std::string secret;       // the protected data (bytes)
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Adds a new item (never replaces one) and returns its persistent reference. A store may
    // report success without a reference; callers treat that as a failed add.
    virtual SecretResult<PersistentRef> add(const GenericPasswordItem& item) = 0;

    // The secret of the item behind `ref`. A reference this store never issued, or one whose
    // item was deleted, is `itemNotFound`.
    virtual SecretResult<std::string> secret(const PersistentRef& ref) = 0;

    // Whether the item exists, without reading its secret: success, itemNotFound or failure.
    virtual SecretStatus exists(const PersistentRef& ref) = 0;

    // Deletes the item behind `ref`: success, itemNotFound or failure.
    virtual SecretStatus remove(const PersistentRef& ref) = 0;

    // The references of every item whose service is exactly `service` (success with an empty
    // list when there is none).
    virtual SecretResult<std::vector<PersistentRef>> references(const std::string& service) = 0;
};

}  // namespace quilvex

#pragma once
// An in-memory secret store with scripted failures, and a journal of the calls made to it so
// a test can check their order (for example: the new item is added before the old one goes).
#include "platform/SecretStore.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::testing {

class MemorySecretStore final : public SecretStore {
public:
    struct Call {
        std::string op;  // "add", "secret", "exists", "remove", "references"
        PersistentRef ref;  // the reference involved (for "add": the one returned, if any)
    };

    // --- Scripting -------------------------------------------------------------------------
    // The status every later call of that kind answers with (instead of doing its work).
    // nullopt goes back to normal behaviour.
    std::optional<SecretStatus> addStatus, secretStatus, existsStatus, removeStatus, referencesStatus;
    // The next add succeeds but hands back no reference (the item is still stored).
    bool addReturnsNoReference = false;

    // --- Inspection ------------------------------------------------------------------------
    std::map<PersistentRef, GenericPasswordItem> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::optional<GenericPasswordItem> item(const PersistentRef& ref) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(ref);
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    // Puts an item in place as if another program had stored it; returns its reference.
    PersistentRef insert(GenericPasswordItem item) {
        std::lock_guard lock(mutex_);
        PersistentRef ref = nextRef();
        items_[ref] = std::move(item);
        return ref;
    }
    // Deletes an item behind the code's back (as the user could in the store's own tool).
    void erase(const PersistentRef& ref) {
        std::lock_guard lock(mutex_);
        items_.erase(ref);
    }

    // --- SecretStore -----------------------------------------------------------------------
    SecretResult<PersistentRef> add(const GenericPasswordItem& item) override {
        std::lock_guard lock(mutex_);
        if (addStatus) {
            calls_.push_back({"add", {}});
            return {*addStatus, {}, "scripted"};
        }
        PersistentRef ref = nextRef();
        items_[ref] = item;
        if (addReturnsNoReference) {
            addReturnsNoReference = false;
            calls_.push_back({"add", {}});
            return {SecretStatus::success, {}, {}};
        }
        calls_.push_back({"add", ref});
        return {SecretStatus::success, ref, {}};
    }

    SecretResult<std::string> secret(const PersistentRef& ref) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({"secret", ref});
        if (secretStatus) return {*secretStatus, {}, "scripted"};
        auto it = items_.find(ref);
        if (it == items_.end()) return {SecretStatus::itemNotFound, {}, "no such item"};
        return {SecretStatus::success, it->second.secret, {}};
    }

    SecretStatus exists(const PersistentRef& ref) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({"exists", ref});
        if (existsStatus) return *existsStatus;
        return items_.count(ref) ? SecretStatus::success : SecretStatus::itemNotFound;
    }

    SecretStatus remove(const PersistentRef& ref) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({"remove", ref});
        if (removeStatus) return *removeStatus;
        return items_.erase(ref) ? SecretStatus::success : SecretStatus::itemNotFound;
    }

    SecretResult<std::vector<PersistentRef>> references(const std::string& service) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({"references", {}});
        if (referencesStatus) return {*referencesStatus, {}, "scripted"};
        std::vector<PersistentRef> out;
        for (const auto& [ref, item] : items_)
            if (item.service == service) out.push_back(ref);
        return {SecretStatus::success, std::move(out), {}};
    }

private:
    PersistentRef nextRef() {
        std::string text = "memref-" + std::to_string(++counter_);
        return PersistentRef(text.begin(), text.end());
    }

    mutable std::mutex mutex_;
    std::map<PersistentRef, GenericPasswordItem> items_;
    std::vector<Call> calls_;
    unsigned counter_ = 0;
};

}  // namespace quilvex::testing

#pragma once
// Makes sure the packet tunnel system extension is installed: asks whether a version is
// enabled and activates it when none is, trying again every 0.5 s while a request runs.
// Main queue only.
#include "platform/Queue.h"
#include "platform/VpnService.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quilvex {

class SysExLoader final : public SystemExtensionRequestDelegate, public std::enable_shared_from_this<SysExLoader> {
public:
    struct State {
        enum class Kind { failed, initialised, refreshing, activating, deactivating, activated, deactivated };
        Kind kind = Kind::initialised;
        std::optional<Error> error;  // for failed
        friend bool operator==(const State&, const State&) = default;
    };
    static constexpr std::chrono::milliseconds kRetryInterval{500};

    SysExLoader(std::string sysExBundleID, std::shared_ptr<VpnService> vpn, std::shared_ptr<Queue> main);

    const std::string& sysExBundleID() const { return sysExBundleID_; }
    const State& state() const { return state_; }
    // Stores the state, then tells the handler.
    void setState(State state);
    std::function<void(const State&)> stateDidChangeHandler;

    // The owner's first step: a properties request, then the state "refreshing".
    void refresh();
    void activate();

    // SystemExtensionRequestDelegate
    SystemExtensionReplacementAction actionForReplacingExtension(const SystemExtensionProperties&,
                                                                const SystemExtensionProperties&) override;
    void requestNeedsUserApproval() override {}
    void requestDidFinish() override;
    void requestDidFail(const Error& error) override;
    void requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) override;

private:
    std::string sysExBundleID_;
    std::shared_ptr<VpnService> vpn_;
    std::shared_ptr<Queue> main_;
    State state_;
};

}  // namespace quilvex

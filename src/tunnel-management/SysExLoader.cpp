#include "tunnel-management/SysExLoader.h"

#include "tunnel-management/ProviderContract.h"

#include <algorithm>

namespace quilvex {

using Kind = SysExLoader::State::Kind;

SysExLoader::SysExLoader(std::string sysExBundleID, std::shared_ptr<VpnService> vpn, std::shared_ptr<Queue> main)
    : sysExBundleID_(std::move(sysExBundleID)), vpn_(std::move(vpn)), main_(std::move(main)) {}

void SysExLoader::setState(State state) {
    state_ = std::move(state);
    if (stateDidChangeHandler) stateDidChangeHandler(state_);
}

void SysExLoader::refresh() {
    vpn_->submitPropertiesRequest(sysExBundleID_, weak_from_this());
    setState({Kind::refreshing, std::nullopt});
}

void SysExLoader::activate() {
    switch (state_.kind) {
        case Kind::refreshing:
        case Kind::activating:
        case Kind::deactivating:
            // The loader stays alive until the retry has run.
            main_->asyncAfter(kRetryInterval, [self = shared_from_this()] { self->activate(); });
            return;
        case Kind::activated: return;
        case Kind::initialised:
        case Kind::deactivated:
        case Kind::failed: break;
    }
    vpn_->submitActivationRequest(sysExBundleID_, weak_from_this());
    setState({Kind::activating, std::nullopt});
}

SystemExtensionReplacementAction SysExLoader::actionForReplacingExtension(const SystemExtensionProperties&,
                                                                         const SystemExtensionProperties&) {
    // The extension inside the application always replaces the installed one.
    return SystemExtensionReplacementAction::replace;
}

void SysExLoader::requestDidFinish() {
    if (state_.kind == Kind::activating) setState({Kind::activated, std::nullopt});
    else if (state_.kind == Kind::deactivating) setState({Kind::deactivated, std::nullopt});
    else provider::fatalError("System extension request finished in an unexpected state");
}

void SysExLoader::requestDidFail(const Error& error) { setState({Kind::failed, error}); }

void SysExLoader::requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) {
    bool enabled = std::any_of(properties.begin(), properties.end(), [](const auto& p) { return p.isEnabled; });
    setState({enabled ? Kind::activated : Kind::deactivated, std::nullopt});
}

}  // namespace quilvex

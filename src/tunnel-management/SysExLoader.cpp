/*
 * Tracks whether the bundle's system extension is enabled by sending requests to the VPN service
 * and moving a State between kinds as the service answers through the delegate methods below.
 * refresh sends a properties request and sets "refreshing"; requestFoundProperties then settles on
 * activated or deactivated. activate sends an activation request only from a resting state; while
 * a request is outstanding it re-runs itself on the main queue every kRetryInterval. Every change
 * passes through setState, so stateDidChangeHandler sees each transition.
 */
#include "tunnel-management/SysExLoader.h"

#include "tunnel-management/ProviderContract.h"

#include <algorithm>

namespace quilvex {

using LoaderKind = SysExLoader::State::Kind;

SysExLoader::SysExLoader(std::string sysExBundleID, std::shared_ptr<VpnService> vpn, std::shared_ptr<Queue> main)
    : sysExBundleID_(std::move(sysExBundleID)), vpn_(std::move(vpn)), main_(std::move(main)) {}

// There is no equality check, so the handler runs even when the new state equals the old one. It
// receives the stored state_, because the argument has been moved from.
void SysExLoader::setState(State state) {
    state_ = std::move(state);
    if (stateDidChangeHandler) stateDidChangeHandler(state_);
}

void SysExLoader::refresh() {
    // The service gets a weak reference, so the request holds no ownership of the loader; this
    // needs the loader to be owned by a shared_ptr.
    vpn_->submitPropertiesRequest(sysExBundleID_, weak_from_this());
    setState({LoaderKind::refreshing, std::nullopt});
}

void SysExLoader::activate() {
    // Busy kinds retry later, activated does nothing, and the resting kinds fall through to a new
    // request.
    switch (state_.kind) {
        case LoaderKind::refreshing:
        case LoaderKind::activating:
        case LoaderKind::deactivating:
            // The loader stays alive until the retry has run.
            main_->asyncAfter(kRetryInterval, [self = shared_from_this()] { self->activate(); });
            return;
        // Already activated: no request and no retry.
        case LoaderKind::activated: return;
        case LoaderKind::initialised:
        case LoaderKind::deactivated:
        case LoaderKind::failed: break;
    }
    // Reached from initialised, deactivated or failed; the new state drops a failed state's error.
    vpn_->submitActivationRequest(sysExBundleID_, weak_from_this());
    setState({LoaderKind::activating, std::nullopt});
}

SystemExtensionReplacementAction SysExLoader::actionForReplacingExtension(const SystemExtensionProperties&,
                                                                         const SystemExtensionProperties&) {
    // The extension inside the application always replaces the installed one.
    return SystemExtensionReplacementAction::replace;
}

void SysExLoader::requestDidFinish() {
    // A finish maps activating to activated and deactivating to deactivated; a finish in any other
    // kind, such as refreshing, stops the program.
    if (state_.kind == LoaderKind::activating) setState({LoaderKind::activated, std::nullopt});
    else if (state_.kind == LoaderKind::deactivating) setState({LoaderKind::deactivated, std::nullopt});
    else provider::fatalError("System extension request finished in an unexpected state");
}

void SysExLoader::requestDidFail(const Error& error) { setState({LoaderKind::failed, error}); }

void SysExLoader::requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) {
    // Any one enabled entry counts as activated; an empty list gives deactivated.
    bool enabled = std::any_of(properties.begin(), properties.end(), [](const auto& p) { return p.isEnabled; });
    setState({enabled ? LoaderKind::activated : LoaderKind::deactivated, std::nullopt});
}

}  // namespace quilvex

/*
 * Turns every tunnel-management failure into an AlertText by looking up fixed localization keys in
 * a bundle. A system error that carries a VPN error code gets that code's own message; any other
 * error shows its own message. The provider's errors live in one table, indexed by enum value,
 * that gives each case its raw name and its title and message keys; the table is used in both
 * directions. The approval alert depends on the effective user id and on whether the network
 * helper is installed.
 */
#include "tunnel-management/TunnelErrors.h"

#include "platform/LocalizationKey.h"
#include "platform/VpnService.h"

#include "NetworkHelperUnits.h"

#include <unistd.h>

#include <array>

namespace quilvex {

namespace {

struct ProviderErrorEntry {
    PacketTunnelProviderError error;
    std::string_view raw;
    const char* titleKey;
    const char* messageKey;
};

// entry() indexes this table by enum value, so the six rows must keep PacketTunnelProviderError's
// declaration order.
constexpr std::array<ProviderErrorEntry, 6> kProviderErrors = {{
    {PacketTunnelProviderError::savedProtocolConfigurationIsInvalid, "savedProtocolConfigurationIsInvalid",
     localizationKey("alertTunnelActivationFailureTitle"),
     localizationKey("alertTunnelActivationSavedConfigFailureMessage")},
    {PacketTunnelProviderError::dnsResolutionFailure, "dnsResolutionFailure",
     localizationKey("alertTunnelDNSFailureTitle"), localizationKey("alertTunnelDNSFailureMessage")},
    {PacketTunnelProviderError::couldNotStartBackend, "couldNotStartBackend",
     localizationKey("alertTunnelActivationFailureTitle"), localizationKey("alertTunnelActivationBackendFailureMessage")},
    {PacketTunnelProviderError::couldNotDetermineFileDescriptor, "couldNotDetermineFileDescriptor",
     localizationKey("alertTunnelActivationFailureTitle"),
     localizationKey("alertTunnelActivationFileDescriptorFailureMessage")},
    {PacketTunnelProviderError::couldNotSetNetworkSettings, "couldNotSetNetworkSettings",
     localizationKey("alertTunnelActivationFailureTitle"),
     localizationKey("alertTunnelActivationSetNetworkSettingsMessage")},
    {PacketTunnelProviderError::IPCFailure, "IPCFailure", localizationKey("alertTunnelActivationFailureTitle"),
     localizationKey("alertTunnelActivationIPCFailureMessage")},
}};

// at() throws std::out_of_range for a value outside the table.
const ProviderErrorEntry& entry(PacketTunnelProviderError e) { return kProviderErrors.at(static_cast<std::size_t>(e)); }

AlertText keys(const Bundle& b, const char* title, const char* message) {
    return {b.localizedString(title), b.localizedString(message)};
}

}  // namespace

std::string systemErrorText(const Error& error, const Bundle& bundle) {
    // An error with no VPN code, or with a code this switch does not list, falls through to its
    // own message.
    if (auto code = vpnErrorCode(error)) {
        switch (*code) {
            case VpnErrorCode::configurationInvalid:
                return bundle.localizedString("alertSystemErrorMessageTunnelConfigurationInvalid");
            case VpnErrorCode::configurationDisabled:
                return bundle.localizedString("alertSystemErrorMessageTunnelConfigurationDisabled");
            case VpnErrorCode::connectionFailed:
                return bundle.localizedString("alertSystemErrorMessageTunnelConnectionFailed");
            case VpnErrorCode::configurationStale:
                return bundle.localizedString("alertSystemErrorMessageTunnelConfigurationStale");
            case VpnErrorCode::configurationReadWriteFailed:
                return bundle.localizedString("alertSystemErrorMessageTunnelConfigurationReadWriteFailed");
            case VpnErrorCode::configurationUnknown:
                return bundle.localizedString("alertSystemErrorMessageTunnelConfigurationUnknown");
        }
    }
    return error.message;
}

AlertText TunnelsManagerError::alertText(const Bundle& b) const {
    auto system = [&](const char* title) {
        // A system kind without an error gets an empty message.
        return AlertText{b.localizedString(title), systemError ? systemErrorText(*systemError, b) : std::string()};
    };
    switch (kind) {
        case Kind::systemErrorOnListingTunnels: return system(localizationKey("alertSystemErrorOnListingTunnelsTitle"));
        case Kind::systemErrorOnAddTunnel: return system(localizationKey("alertSystemErrorOnAddTunnelTitle"));
        case Kind::systemErrorOnModifyTunnel: return system(localizationKey("alertSystemErrorOnModifyTunnelTitle"));
        case Kind::systemErrorOnRemoveTunnel: return system(localizationKey("alertSystemErrorOnRemoveTunnelTitle"));
        case Kind::tunnelNameEmpty:
            return keys(b, localizationKey("alertTunnelNameEmptyTitle"), localizationKey("alertTunnelNameEmptyMessage"));
        case Kind::tunnelAlreadyExistsWithThatName:
            return keys(b, localizationKey("alertTunnelAlreadyExistsWithThatNameTitle"),
                        localizationKey("alertTunnelAlreadyExistsWithThatNameMessage"));
    }
    // Reached only for a kind value outside the listed enumerators: an empty alert.
    return {};
}

AlertText ActivationAttemptError::alertText(const Bundle& b) const {
    // tunnelNotInactive has its own text, whatever systemError holds.
    if (kind == Kind::tunnelNotInactive) {
        return keys(b, localizationKey("alertTunnelActivationErrorTunnelIsNotInactiveTitle"),
                    localizationKey("alertTunnelActivationErrorTunnelIsNotInactiveMessage"));
    }
    // Eight retries without a recorded error still need a text: the system's "unknown".
    Error e = systemError.value_or(vpnError(VpnErrorCode::configurationUnknown));
    // The error's text fills the %@ in the message; a stale configuration, for example, shows the
    // stale-configuration text there.
    return {b.localizedString("alertTunnelActivationSystemErrorTitle"),
            formatLocalized(b.localizedString("alertTunnelActivationSystemErrorMessage (%@)"), {systemErrorText(e, b)})};
}

std::string_view rawValue(PacketTunnelProviderError error) { return entry(error).raw; }

std::optional<PacketTunnelProviderError> packetTunnelProviderError(std::string_view raw) {
    // A linear, exact and case-sensitive match: "IPCFailure" gives IPCFailure, while "ipcfailure"
    // or any unknown name gives nullopt.
    for (const auto& e : kProviderErrors)
        if (e.raw == raw) return e.error;
    return std::nullopt;
}

AlertText alertText(PacketTunnelProviderError error, const Bundle& bundle) {
    return keys(bundle, entry(error).titleKey, entry(error).messageKey);
}

AlertText ActivationFailure::alertText(const Bundle& b) const {
    // A stored alert wins; without one the generic activation-failure texts are used.
    if (alert) return *alert;
    return keys(b, localizationKey("alertTunnelActivationFailureTitle"),
                localizationKey("alertTunnelActivationFailureMessage"));
}

AlertText approvalAlert(const Bundle& bundle) {
    // Without the network helper an ordinary user cannot bring a tunnel up: the message gives
    // the one command that installs it.
    if (::geteuid() != 0 && !nethelper::networkHelperInstalledForBundle(bundle.root())) {
        return {bundle.localizedString("ExAuthTitle"),
                formatLocalized(bundle.localizedString("ExAuthMsgLinuxNetworkHelper"),
                                {nethelper::networkHelperInstallCommand(bundle.root())})};
    }
    return keys(bundle, localizationKey("ExAuthTitle"), localizationKey("ExAuthMsgLinux"));
}

}  // namespace quilvex

#pragma once
// Every failure of tunnel management reaches the user as an alert: a title and a message,
// both already localized. The keys are fixed; the texts live in the bundle's string tables.
#include "platform/Bundle.h"
#include "platform/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quilvex {

struct AlertText {
    std::string title;
    std::string message;
    friend bool operator==(const AlertText&, const AlertText&) = default;
};

// The message for a system error: the VPN layer's codes have their own texts; any other
// error shows its own description.
std::string systemErrorText(const Error& error, const Bundle& bundle);

struct TunnelsManagerError {
    enum class Kind {
        systemErrorOnListingTunnels,
        systemErrorOnAddTunnel,
        systemErrorOnModifyTunnel,
        systemErrorOnRemoveTunnel,
        tunnelNameEmpty,
        tunnelAlreadyExistsWithThatName,
    };
    Kind kind;
    std::optional<Error> systemError;  // for the systemError… kinds

    AlertText alertText(const Bundle& bundle) const;
    friend bool operator==(const TunnelsManagerError&, const TunnelsManagerError&) = default;
};

// Why an activation attempt could not be carried out.
struct ActivationAttemptError {
    enum class Kind { startFailed, reenableSaveFailed, reloadFailed, tooManyAttempts, tunnelNotInactive };
    Kind kind;
    std::optional<Error> systemError;  // absent for tunnelNotInactive

    AlertText alertText(const Bundle& bundle) const;
    friend bool operator==(const ActivationAttemptError&, const ActivationAttemptError&) = default;
};

// Errors the tunnel provider reports through "last-error.txt"; raw values are the case names.
enum class PacketTunnelProviderError {
    savedProtocolConfigurationIsInvalid,
    dnsResolutionFailure,
    couldNotStartBackend,
    couldNotDetermineFileDescriptor,
    couldNotSetNetworkSettings,
    IPCFailure,
};
std::string_view rawValue(PacketTunnelProviderError error);
std::optional<PacketTunnelProviderError> packetTunnelProviderError(std::string_view rawValue);
AlertText alertText(PacketTunnelProviderError error, const Bundle& bundle);

// The system reported the tunnel down after an attempt: with the alert to show (from the
// provider's last error or the approval alert), or without one (the generic failure alert).
struct ActivationFailure {
    std::optional<AlertText> alert;
    bool wasOnDemandEnabled = false;

    AlertText alertText(const Bundle& bundle) const;
    friend bool operator==(const ActivationFailure&, const ActivationFailure&) = default;
};

// The alert when the tunnel provider cannot be reached on the first attempt: it may not be
// allowed to run yet.
AlertText approvalAlert(const Bundle& bundle);

}  // namespace quilvex

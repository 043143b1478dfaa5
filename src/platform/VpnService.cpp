/*
 * Builds and reads errors of the VPN-layer domain. vpnErrorCode accepts only codes 1 through 6,
 * the named VpnErrorCode values.
 */
#include "platform/VpnService.h"

namespace quilvex {

Error vpnError(VpnErrorCode code, std::string message) {
    return Error{kVpnErrorDomain, static_cast<int>(code), std::move(message)};
}

std::optional<VpnErrorCode> vpnErrorCode(const Error& error) {
    if (error.domain != kVpnErrorDomain || error.code < 1 || error.code > 6) return std::nullopt;
    return static_cast<VpnErrorCode>(error.code);
}

}  // namespace quilvex

#pragma once
// The process-wide VPN flag: the user has the VPN switched on. Its value sits in
// ProcessState::vpnFlag and is mirrored in the standard user default "VPNFlag" (true while on,
// absent while off), so the next start knows what the user wanted.
#include "platform/Defaults.h"
#include "platform/ProcessState.h"

namespace quilvex {

inline constexpr const char* kVPNFlagKey = "VPNFlag";

// Sets the flag and its default together: true stores "VPNFlag" = true, false removes the key.
// Concurrent calls end with the flag and the default agreeing. The flag's lock is not held
// while the default is written: readers of the flag never wait for the disk.
void setVPNFlag(bool on, Defaults& standardDefaults, ProcessState& state = ProcessState::shared());

// Start-up: takes the flag from the "VPNFlag" default (absent reads as false) and returns it.
bool restoreVPNFlag(const Defaults& standardDefaults, ProcessState& state = ProcessState::shared());

}  // namespace quilvex

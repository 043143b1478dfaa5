#include "diagnostics/VpnFlag.h"

#include <mutex>

namespace quilvex {

void setVPNFlag(bool on, Defaults& standardDefaults, ProcessState& state) {
    state.vpnFlag.store(on);
    // The default is written outside the flag's lock, so readers of the flag never wait for the
    // disk. Writes take turns, and each writes the flag's value at its turn: whichever writes
    // last writes the latest value, so the default ends agreeing with the flag.
    static std::mutex writing;
    std::lock_guard turn(writing);
    if (state.vpnFlag.load()) standardDefaults.set(kVPNFlagKey, true);
    else standardDefaults.remove(kVPNFlagKey);
}

bool restoreVPNFlag(const Defaults& standardDefaults, ProcessState& state) {
    bool flag = standardDefaults.boolValue(kVPNFlagKey);
    state.vpnFlag.store(flag);
    return flag;
}

}  // namespace quilvex

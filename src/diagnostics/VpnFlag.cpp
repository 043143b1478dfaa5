#include "diagnostics/VpnFlag.h"

namespace quilvex {

void setVPNFlag(bool on, Defaults& standardDefaults, ProcessState& state) {
    // The default is written under the flag's lock, so two racing calls cannot leave the flag
    // saying one thing and the default the other.
    state.vpnFlag.update([&](bool& flag) {
        flag = on;
        if (on) standardDefaults.set(kVPNFlagKey, true);
        else standardDefaults.remove(kVPNFlagKey);
    });
}

bool restoreVPNFlag(const Defaults& standardDefaults, ProcessState& state) {
    return state.vpnFlag.update([&](bool& flag) {
        flag = standardDefaults.boolValue(kVPNFlagKey);
        return flag;
    });
}

}  // namespace quilvex

#pragma once
// The values the whole process shares across threads. Each sits behind its own lock (Shared<T>);
// nothing here is a naked global. Production uses ProcessState::shared(); tests make their own
// instance and hand it to the objects under test.
#include "platform/Shared.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quilvex {

struct ProcessState {
    // Host name of the service's web site (built-in default, stored alias, or discovered).
    Shared<std::string> currentServiceHost;
    // The resolver's last answer for its probe domain (empty: none yet) and its TTL in seconds.
    Shared<std::string> cachedIP;
    Shared<std::uint32_t> cachedTTL;
    // The local HTTPS proxy's port on 127.0.0.1 (0: not listening).
    Shared<std::uint16_t> proxyPort;
    // The user has the VPN switched on (mirrored in the "VPNFlag" user default by its owners).
    Shared<bool> vpnFlag;
    // The privileged update helper is registered and reachable.
    Shared<bool> helperReady;

    static ProcessState& shared();
};

inline ProcessState& ProcessState::shared() {
    static ProcessState state;
    return state;
}

}  // namespace quilvex

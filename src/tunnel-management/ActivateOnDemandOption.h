#pragma once
// How a tunnel should come up by itself, and the on-demand rules that say so to the VPN layer.
#include "platform/VpnService.h"

#include <string>
#include <variant>
#include <vector>

namespace quilvex {

struct ActivateOnDemandSSIDOption {
    enum class Kind { anySSID, onlySpecificSSIDs, exceptSpecificSSIDs };
    Kind kind = Kind::anySSID;
    std::vector<std::string> ssids;  // for the two specific kinds

    friend bool operator==(const ActivateOnDemandSSIDOption&, const ActivateOnDemandSSIDOption&) = default;
};

struct ActivateOnDemandOption {
    enum class Kind { off, wiFiInterfaceOnly, nonWiFiInterfaceOnly, anyInterface };
    Kind kind = Kind::off;
    ActivateOnDemandSSIDOption ssidOption;  // for wiFiInterfaceOnly and anyInterface

    static ActivateOnDemandOption off() { return {}; }

    // Sets the manager's rules; `off` also disables on-demand, every other option keeps the
    // manager's on-demand switch as it is. The caller saves the manager.
    void apply(TunnelProviderManager& manager) const;

    friend bool operator==(const ActivateOnDemandOption&, const ActivateOnDemandOption&) = default;
};

// The same choice in the shape a settings screen edits it.
class ActivateOnDemandViewModel {
public:
    enum class OnDemandSSIDOption { anySSID, onlySpecificSSIDs, exceptSpecificSSIDs };
    bool isNonWiFiInterfaceEnabled = false;
    bool isWiFiInterfaceEnabled = false;
    std::vector<std::string> selectedSSIDs;
    OnDemandSSIDOption ssidOption = OnDemandSSIDOption::anySSID;

    ActivateOnDemandOption toOption() const;
};

}  // namespace quilvex

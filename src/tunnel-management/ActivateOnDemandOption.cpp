/*
 * Turns an on-demand choice into connect and disconnect rules on the manager, and turns the
 * settings screen's flags into that choice. ssidRules gives the Wi-Fi rules for an SSID option.
 * Where it gives two, the SSID-restricted rule comes before a general Wi-Fi rule of the opposite
 * action. apply then adds interface rules according to the kind.
 */
#include "tunnel-management/ActivateOnDemandOption.h"

namespace quilvex {

namespace {
using Rule = OnDemandRule;
using Type = OnDemandRule::InterfaceType;

Rule connect(Type t, std::optional<std::vector<std::string>> ssids = std::nullopt) {
    return {Rule::Action::connect, t, std::move(ssids)};
}
Rule disconnect(Type t, std::optional<std::vector<std::string>> ssids = std::nullopt) {
    return {Rule::Action::disconnect, t, std::move(ssids)};
}

std::vector<Rule> ssidRules(const ActivateOnDemandSSIDOption& o) {
    switch (o.kind) {
        case ActivateOnDemandSSIDOption::Kind::anySSID: return {connect(Type::wiFi)};
        case ActivateOnDemandSSIDOption::Kind::onlySpecificSSIDs:
            // For example, ssids {"home"} yields connect on Wi-Fi "home", then disconnect on any
            // other Wi-Fi.
            return {connect(Type::wiFi, o.ssids), disconnect(Type::wiFi)};
        case ActivateOnDemandSSIDOption::Kind::exceptSpecificSSIDs:
            return {disconnect(Type::wiFi, o.ssids), connect(Type::wiFi)};
    }
    // Reached only for a value outside the enum; it gives no rules.
    return {};
}
}  // namespace

void ActivateOnDemandOption::apply(TunnelProviderManager& manager) const {
    std::vector<Rule> rules;
    switch (kind) {
        case Kind::off:
            manager.onDemandRules.reset();
            manager.onDemandEnabled = false;
            return;
        case Kind::wiFiInterfaceOnly:
            rules = ssidRules(ssidOption);
            // Wi-Fi only: wired networks disconnect.
            rules.push_back(disconnect(Type::ethernet));
            break;
        case Kind::nonWiFiInterfaceOnly:
            // The SSID option plays no part here.
            rules = {connect(Type::ethernet), disconnect(Type::wiFi)};
            break;
        case Kind::anyInterface:
            // Any interface with any SSID collapses into a single rule.
            if (ssidOption.kind == ActivateOnDemandSSIDOption::Kind::anySSID) {
                rules = {connect(Type::any)};
            } else {
                rules = ssidRules(ssidOption);
                // Any interface with an SSID restriction keeps the Wi-Fi rules and adds an
                // unconditional connect on ethernet.
                rules.push_back(connect(Type::ethernet));
            }
            break;
    }
    manager.onDemandRules = std::move(rules);
}

ActivateOnDemandOption ActivateOnDemandViewModel::toOption() const {
    ActivateOnDemandSSIDOption ssid;
    switch (ssidOption) {
        case OnDemandSSIDOption::anySSID: break;
        case OnDemandSSIDOption::onlySpecificSSIDs:
            ssid = {ActivateOnDemandSSIDOption::Kind::onlySpecificSSIDs, selectedSSIDs};
            break;
        case OnDemandSSIDOption::exceptSpecificSSIDs:
            ssid = {ActivateOnDemandSSIDOption::Kind::exceptSpecificSSIDs, selectedSSIDs};
            break;
    }
    // A specific list without names means any network.
    if (ssid.ssids.empty()) ssid = {};
    using K = ActivateOnDemandOption::Kind;
    // Both interfaces outrank either one alone; neither gives off.
    if (isWiFiInterfaceEnabled && isNonWiFiInterfaceEnabled) return {K::anyInterface, ssid};
    if (isWiFiInterfaceEnabled) return {K::wiFiInterfaceOnly, ssid};
    // Without Wi-Fi the selected SSIDs are dropped.
    if (isNonWiFiInterfaceEnabled) return {K::nonWiFiInterfaceOnly, {}};
    return {};
}

}  // namespace quilvex

/*
 * Checks the alert title and message chosen for each kind of tunnel error, the round trip of
 * packet tunnel provider errors through their raw strings, that the alert keys found in the error
 * source have entries in both string tables, and how on-demand options and the on-demand view
 * model become stored rules. The alert checks use one shared bundle with no string tables. Each
 * expected text is therefore the literal key, and a message built from a known system error shows
 * that error's own key in parentheses.
 */
#include "fakes/TempDir.h"
#include "platform/Files.h"
#include "tunnel-management/ActivateOnDemandOption.h"
#include "tunnel-management/TunnelErrors.h"

#include <gtest/gtest.h>

#include <regex>

namespace quilvex::testing {
namespace {

using AKind = ActivationAttemptError::Kind;
using MKind = TunnelsManagerError::Kind;

// Without string tables every key reads as itself, so the texts show which keys were used.
const Bundle& keysOnly() {
    // Both objects are function-local statics, so every test shares one bundle and its temporary
    // directory lives until the process exits; nothing in this file creates the app path inside
    // it.
    static TempDir dir;
    static Bundle bundle(dir.path() / "none.app", "en");
    return bundle;
}

// Every actual text is computed while the array is built, before any comparison runs. A VPN error
// with a known code (configurationStale) adds the code's own key after the message key. An error
// from another domain ("x"), or an unknown code in the VPN domain (9), gives the error's own
// description as the message instead.
TEST(TunnelErrors, AlertTexts) {
    const auto& b = keysOnly();
    struct Case {
        const char* name;
        AlertText actual;
        AlertText expected;
    } cases[] = {
        {"stale start", ActivationAttemptError{AKind::startFailed, vpnError(VpnErrorCode::configurationStale)}.alertText(b),
         {"alertTunnelActivationSystemErrorTitle",
          "alertTunnelActivationSystemErrorMessage (alertSystemErrorMessageTunnelConfigurationStale)"}},
        {"plain add error", TunnelsManagerError{MKind::systemErrorOnAddTunnel, Error{"x", 1, "x"}}.alertText(b),
         {"alertSystemErrorOnAddTunnelTitle", "x"}},
        {"unknown VPN code", TunnelsManagerError{MKind::systemErrorOnModifyTunnel, Error{kVpnErrorDomain, 9, "nine"}}.alertText(b),
         {"alertSystemErrorOnModifyTunnelTitle", "nine"}},
        {"empty name", TunnelsManagerError{MKind::tunnelNameEmpty, std::nullopt}.alertText(b),
         {"alertTunnelNameEmptyTitle", "alertTunnelNameEmptyMessage"}},
        {"not inactive", ActivationAttemptError{AKind::tunnelNotInactive, std::nullopt}.alertText(b),
         {"alertTunnelActivationErrorTunnelIsNotInactiveTitle", "alertTunnelActivationErrorTunnelIsNotInactiveMessage"}},
        {"dns failure", alertText(PacketTunnelProviderError::dnsResolutionFailure, b),
         {"alertTunnelDNSFailureTitle", "alertTunnelDNSFailureMessage"}},
        {"failure without text", ActivationFailure{std::nullopt, true}.alertText(b),
         {"alertTunnelActivationFailureTitle", "alertTunnelActivationFailureMessage"}},
    };
    // The case name is streamed into the failure so a mismatch says which row broke.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// Each listed case must map to its raw string and back to the same enumerator.
TEST(TunnelErrors, ProviderErrorRawValuesRoundTrip) {
    for (auto e : {PacketTunnelProviderError::savedProtocolConfigurationIsInvalid, PacketTunnelProviderError::dnsResolutionFailure,
                   PacketTunnelProviderError::couldNotStartBackend, PacketTunnelProviderError::couldNotDetermineFileDescriptor,
                   PacketTunnelProviderError::couldNotSetNetworkSettings, PacketTunnelProviderError::IPCFailure}) {
        EXPECT_EQ(packetTunnelProviderError(rawValue(e)), e);
    }
    // A raw string that matches no case gives an empty result rather than some default case.
    EXPECT_FALSE(packetTunnelProviderError("ipcFailure"));
}

// Every key the tunnel alerts use has a text in both languages.
TEST(TunnelErrors, EveryKeyIsLocalized) {
    std::set<std::string> keys;
    // Group 1 captures a quoted literal that starts with alert or ExAuth and continues with
    // letters, digits, spaces, parentheses, % or @, without the quotes; for example the literal
    // "alertTunnelDNSFailureTitle" yields alertTunnelDNSFailureTitle.
    std::regex key("\"((alert|ExAuth)[A-Za-z0-9 ()%@]*)\"");
    // Only one source is scanned; adding a file name here adds its keys to the check.
    for (const char* file : {"TunnelErrors.cpp"}) {
        auto text = readFile(std::filesystem::path(QUILVEX_SOURCE_DIR) / "src/tunnel-management" / file);
        ASSERT_TRUE(text);
        for (std::sregex_iterator it(text->begin(), text->end(), key), end; it != end; ++it) keys.insert((*it)[1]);
    }
    // Guards against a vacuous pass: if the source or the pattern changed so that few keys
    // matched, the lookups below would check almost nothing.
    ASSERT_GT(keys.size(), 30u);
    for (const char* lang : {"en", "zh-Hans"}) {
        // Each language's table is read from resources/<lang>.lproj/Localizable.strings under the
        // source tree.
        auto table = readFile(std::filesystem::path(QUILVEX_SOURCE_DIR) / "resources" / (std::string(lang) + ".lproj/Localizable.strings"));
        ASSERT_TRUE(table);
        auto strings = parseStringsFile(*table);
        // A missing key is reported together with its language, so one run lists every gap.
        for (const auto& k : keys) EXPECT_TRUE(strings.count(k)) << lang << ": " << k;
    }
}

// The expected rule lists are compared in full, order included. For example, Wi-Fi only with
// specific SSIDs a and b gives connect on Wi-Fi for a and b, then disconnect on other Wi-Fi, then
// disconnect on ethernet.
TEST(OnDemand, OptionsBecomeRules) {
    using R = OnDemandRule;
    using T = OnDemandRule::InterfaceType;
    // c and d build connect and disconnect rules for an interface type, with an optional SSID list
    // that defaults to none.
    auto c = [](T t, std::optional<std::vector<std::string>> s = std::nullopt) { return R{R::Action::connect, t, s}; };
    auto d = [](T t, std::optional<std::vector<std::string>> s = std::nullopt) { return R{R::Action::disconnect, t, s}; };
    using O = ActivateOnDemandOption;
    using S = ActivateOnDemandSSIDOption;
    std::vector<std::string> ab{"a", "b"};
    struct Case {
        const char* name;
        O option;
        std::vector<R> rules;
    } cases[] = {
        {"wifi only, specific", {O::Kind::wiFiInterfaceOnly, {S::Kind::onlySpecificSSIDs, ab}},
         {c(T::wiFi, ab), d(T::wiFi), d(T::ethernet)}},
        {"wifi only, except", {O::Kind::wiFiInterfaceOnly, {S::Kind::exceptSpecificSSIDs, ab}},
         {d(T::wiFi, ab), c(T::wiFi), d(T::ethernet)}},
        {"non-wifi", {O::Kind::nonWiFiInterfaceOnly, {}}, {c(T::ethernet), d(T::wiFi)}},
        {"any, any ssid", {O::Kind::anyInterface, {}}, {c(T::any)}},
        {"any, specific", {O::Kind::anyInterface, {S::Kind::onlySpecificSSIDs, ab}}, {c(T::wiFi, ab), d(T::wiFi), c(T::ethernet)}},
    };
    for (const auto& cs : cases) {
        // Each option is applied once with on-demand off and once with it on, to show that apply
        // sets the rules but leaves the enabled flag as it found it.
        for (bool enabledBefore : {false, true}) {
            TunnelProviderManager m;
            m.onDemandEnabled = enabledBefore;
            cs.option.apply(m);
            ASSERT_TRUE(m.onDemandRules) << cs.name;
            EXPECT_EQ(*m.onDemandRules, cs.rules) << cs.name;
            EXPECT_EQ(m.onDemandEnabled, enabledBefore) << cs.name;
        }
    }
    // Unlike the other options, off both empties the rules and switches the enabled flag off.
    TunnelProviderManager m;
    m.onDemandEnabled = true;
    m.onDemandRules = std::vector<R>{c(T::any)};
    O::off().apply(m);
    EXPECT_FALSE(m.onDemandRules);
    EXPECT_FALSE(m.onDemandEnabled);
}

// A fresh view model with no interface enabled yields off. Enabling Wi-Fi carries the SSID choice
// and list into the option, and enabling non-Wi-Fi as well turns the kind into anyInterface.
TEST(OnDemand, ViewModelGivesTheOption) {
    ActivateOnDemandViewModel vm;
    EXPECT_EQ(vm.toOption(), ActivateOnDemandOption::off());
    vm.isWiFiInterfaceEnabled = true;
    vm.ssidOption = ActivateOnDemandViewModel::OnDemandSSIDOption::exceptSpecificSSIDs;
    vm.selectedSSIDs = {"home"};
    EXPECT_EQ(vm.toOption(), (ActivateOnDemandOption{ActivateOnDemandOption::Kind::wiFiInterfaceOnly,
                                                     {ActivateOnDemandSSIDOption::Kind::exceptSpecificSSIDs, {"home"}}}));
    vm.isNonWiFiInterfaceEnabled = true;
    EXPECT_EQ(vm.toOption().kind, ActivateOnDemandOption::Kind::anyInterface);
}

}  // namespace
}  // namespace quilvex::testing

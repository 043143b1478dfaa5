#pragma once
#include <filesystem>
#include <vector>
// From a parsed configuration to what the loop needs: the engine's configuration and the
// network settings the platform's port applies. Shared by the provider and `tunnel serve`.
#include "platform/FailureLog.h"
#include "platform/TunnelNetwork.h"
#include "tunnel-config/model/TunnelConfiguration.h"
#include "tunnel-data/TunnelEngine.h"

#include <optional>
#include <string>
#include <vector>

namespace quilvex::tunnel {

IpPrefix prefixOf(const IPAddressRange& range);

// `endpoints`: the peers' resolved endpoints, in the configuration's order (none: the peer
// has no endpoint, it will be learnt from its handshake).
EngineConfig engineConfigFor(const TunnelConfiguration& configuration, const std::vector<std::optional<Endpoint>>& endpoints);

// Addresses, MTU (1420 unless given), the peers' allowed IPs as routes, DNS servers and the
// listening port.
TunnelNetworkSettings networkSettingsFor(const TunnelConfiguration& configuration, bool endpointIsV6);

// TEST HOOK: in builds configured with QUILVEX_TEST_HOOKS, and only when the environment names
// a file in QUILVEX_TEST_KEYLOG, appends the keys of each initiation to that file in the form
// the packet analyser reads. Any other build has no such code at all; returns whether a key
// log was installed.
bool installTestKeyLog(TunnelEngine& engine, FailureLog& log);

// TEST HOOK, in the same builds only: the program named in QUILVEX_TEST_CLIENT may act as the
// application towards the provider (a test program playing the client). Elsewhere the provider
// serves only the bundle's own programs.
void addTestClient(std::vector<std::filesystem::path>& clients);

// TEST HOOK, in the same builds only: QUILVEX_TEST_NETWORK_HELPER names the socket of a network
// helper a test started itself; the provider asks that one and takes it as installed. Elsewhere
// nothing: the provider asks the helper the system's socket unit starts.
std::optional<std::string> testNetworkHelperSocket();

}  // namespace quilvex::tunnel

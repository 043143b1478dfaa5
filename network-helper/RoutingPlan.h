#pragma once
// The routing changes of one tunnel as `ip -batch` texts, one per family, built only from
// validated settings. Full tunnel, the Linux way: the default route lives in a table of our
// own, chosen by a policy rule for every packet without our firewall mark; a rule before it
// lets the main table answer with anything but its default route (the LAN, the tunnel's own
// routes). The tunnel's UDP socket carries the mark, so its packets take the normal route.
// Excluded ranges are cut out of the routes the device gets in the main table, in split and
// full tunnels alike, and are "throw" routes in our table: their lookup falls through to the
// main table. A family the configuration does not carry is unreachable while a full tunnel is up.
#include "HelperSettings.h"
#include "Names.h"

#include <string>

namespace quilvex::nethelper {

struct RoutingPlan {
    std::string v4;  // for `ip -4 -batch -`
    std::string v6;  // for `ip -6 -batch -`; empty when the kernel has no IPv6
};

// `ipv6`: whether the kernel has IPv6 enabled; without it IPv6 settings are left out.
RoutingPlan routingPlan(const HelperSettings& settings, const SystemNames& names, bool ipv6);

// The nftables text that installs the leak rules of a full tunnel (nothing for others).
std::string leakRules(const HelperSettings& settings, const SystemNames& names);

}  // namespace quilvex::nethelper

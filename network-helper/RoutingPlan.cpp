/*
 * Builds each family's `ip -batch` text with familyPlan, which routingPlan calls once for IPv4
 * and, only when the kernel has IPv6, once more for IPv6. leakRules turns the same settings and
 * names into one nftables table. Nothing here runs a command; each function only returns text.
 */
#include "RoutingPlan.h"

#include <set>

namespace quilvex::nethelper {
namespace {

std::string familyPlan(const HelperSettings& s, const SystemNames& n, bool v6) {
    const std::string dev = n.device;
    const std::string table = std::to_string(n.table);
    std::string out;
    // The link line goes only into the IPv4 text, which routingPlan always builds, so the device
    // gets its MTU and comes up even when the tunnel carries only IPv6.
    if (!v6) out += "link set dev " + dev + " mtu " + std::to_string(s.mtu) + " up\n";
    for (const auto& a : s.addresses)
        if (a.v6 == v6) out += "address add " + a.text() + " dev " + dev + "\n";
    // Routes with the same network text are added once; a second identical `route add` would be an
    // error.
    std::set<std::string> seen;
    for (const auto& r : s.deviceRoutes)
        if (r.v6 == v6 && seen.insert(r.networkText()).second) out += "route add " + r.networkText() + " dev " + dev + "\n";
    // A split tunnel stops here: it gets no table of its own and no rules.
    if (!s.fullTunnel()) return out;
    const bool full = v6 ? s.fullTunnelV6() : s.fullTunnelV4();
    if (full) out += "route add default dev " + dev + " table " + table + "\n";
    else out += "route add unreachable default table " + table + "\n";
    std::set<std::string> thrown;
    for (const auto& e : s.excluded)
        if (e.v6 == v6 && thrown.insert(e.networkText()).second)
            out += "route add throw " + e.networkText() + " table " + table + "\n";
    // suppress_prefixlength 0 drops a main-table answer whose prefix is /0, so only the default
    // route is skipped. Its pref is one below the mark rule's pref, so it is looked up first.
    out += "rule add table main suppress_prefixlength 0 pref " + std::to_string(n.rulePriority) + "\n";
    out += "rule add not fwmark " + std::to_string(n.mark) + " table " + table + " pref " +
           std::to_string(n.rulePriority + 1) + "\n";
    return out;
}

}  // namespace

RoutingPlan routingPlan(const HelperSettings& settings, const SystemNames& names, bool ipv6) {
    return {familyPlan(settings, names, false), ipv6 ? familyPlan(settings, names, true) : std::string()};
}

std::string leakRules(const HelperSettings& s, const SystemNames& n) {
    if (!s.fullTunnel()) return {};
    const std::string dev = n.device;
    std::string v4, v6;
    for (const auto& e : s.excluded) (e.v6 ? v6 : v4) += (e.v6 ? v6 : v4).empty() ? e.networkText() : ", " + e.networkText();
    std::string out = "table inet " + std::string(n.nftTable) + " {\n";
    if (!v4.empty()) out += "  set direct4 { type ipv4_addr; flags interval; auto-merge; elements = { " + v4 + " } }\n";
    if (!v6.empty()) out += "  set direct6 { type ipv6_addr; flags interval; auto-merge; elements = { " + v6 + " } }\n";
    // Order matters: loopback, the tunnel device and marked packets are accepted before the port
    // 53 drops, so DNS through the tunnel passes. DHCP and IPv6 neighbour traffic are also
    // accepted ahead of the final drop.
    out += "  chain output {\n"
           "    type filter hook output priority 0; policy accept;\n"
           "    oifname \"lo\" accept\n"
           "    oifname \"" + dev + "\" accept\n"
           "    meta mark " + std::to_string(n.mark) + " accept\n"
           // DNS leaves only through the tunnel, also towards the direct ranges.
           "    udp dport 53 drop\n"
           "    tcp dport 53 drop\n"
           "    udp sport 68 udp dport 67 accept\n"
           "    udp sport 546 udp dport 547 accept\n"
           "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n";
    if (!v4.empty()) out += "    ip daddr @direct4 accept\n";
    if (!v6.empty()) out += "    ip6 daddr @direct6 accept\n";
    out += "    drop\n  }\n}\n";
    return out;
}

}  // namespace quilvex::nethelper

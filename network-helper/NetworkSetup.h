#pragma once
// Applies one tunnel's settings on the system and undoes them: the TUN device, its addresses,
// MTU and routes, the policy rules and our routing table, the leak rules, the DNS servers, and
// the marked UDP socket. A record in the helper's folder is written before the first change and
// removed after the last undo, so a helper that died finds it at its next start.
#include "HelperSettings.h"
#include "Names.h"
#include "Resolver.h"
#include "StateDir.h"

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quilvex::nethelper {

struct SetupOptions {
    std::string stateDir = "/run/quilvex-network";
    std::string resolvConf = "/etc/resolv.conf";
    bool useResolved = true;
    SystemNames names;
};

struct AppliedTunnel {
    int tun = -1;  // owned by the caller from here on
    int udp = -1;
    std::string interfaceName;
    std::string dns{};  // which manager took the DNS servers, and which (empty: none set)
};

struct SetupFailure {
    const char* error;   // an error word of the protocol
    std::string detail;  // for the log
};

class TunnelSetup {
public:
    using Log = std::function<void(const std::string&)>;
    // Opens (creates) the helper's folder; `ok()` tells whether that worked.
    TunnelSetup(SetupOptions options, Log log);
    bool ok() const { return static_cast<bool>(state_); }

    // True while a record of applied settings exists (this run's or a dead helper's).
    bool recorded() const;
    // Applies; on failure nothing of it stays behind.
    std::variant<AppliedTunnel, SetupFailure> apply(const HelperSettings& settings, uid_t owner);
    // Undoes everything a record says may have been done; idempotent.
    void undo();

private:
    bool ipv6Enabled() const;
    std::optional<std::string> run(const std::string& tool, const std::vector<std::string>& args,
                                   const std::string& input = {});

    SetupOptions options_;
    Log log_;
    DirHandle state_;
    Resolver resolver_;
};

}  // namespace quilvex::nethelper

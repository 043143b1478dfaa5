#pragma once
// The tunnel's DNS servers on the system, given to whatever runs the machine's resolver, found
// at each tunnel start (detectDnsManager below):
//   - systemd-resolved (its name owned on the system bus): the tunnel link gets the servers and
//     its domains over resolved's D-Bus interface; the link's settings go with the link, and
//     RevertLink clears them anyway.
//   - NetworkManager writing /etc/resolv.conf itself: for now the watched file below (its own
//     connection on the tunnel device, built by nmConnectionSettings, is not used: activating it
//     drops the tunnel's routes; see detectDnsManager).
//   - resolvconf (Debian's, or openresolv): a record of ours added with `resolvconf -a` and
//     deleted with `-d`; the program writes the file.
//   - otherwise the plain file: saved into the helper's folder (bytes and mode, a symbolic link
//     with its target, or its absence) and replaced by one that names the tunnel's servers; while
//     the tunnel is up it is watched, and written again when another program replaces it (whose
//     version becomes the one to put back). At the end it is put back only while it is still
//     ours; otherwise the other writer's version stays.
// Wherever NetworkManager runs it is kept off the tunnel device: unmanaged for the tunnel's life
// (through its interface), so it never adopts the device as a connection of its own.
// What was done is recorded in the helper's folder before it is done, so a helper that died
// restores it at its next start.
#include "HelperSettings.h"
#include "StateDir.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

typedef struct _GVariant GVariant;

namespace quilvex::nethelper {

enum class DnsManager { resolved, networkManager, resolvconf, file };
const char* dnsManagerName(DnsManager m);

// What was found on the machine at a tunnel's start.
struct DnsProbe {
    bool resolved = false;            // org.freedesktop.resolve1 owned on the system bus
    bool networkManager = false;      // org.freedesktop.NetworkManager owned
    std::string nmMode;               // its DnsManager's Mode: "default", "dnsmasq", "none", ...
    std::string nmRcManager;          // its RcManager: "symlink", "file", "resolvconf", "unmanaged", ...
    bool resolvconfProgram = false;   // a resolvconf program that is not resolved's stand-in
    bool openresolv = false;          // ...and it is openresolv
    std::string resolvConfLink;       // the target when the resolver file is a symbolic link
};

struct DnsChoice {
    DnsManager manager;
    std::string why;
};
DnsChoice detectDnsManager(const DnsProbe& probe);

// The servers and domains a manager is given, and how names are routed to them.
struct DnsRequest {
    std::vector<std::string> servers;  // canonical address texts
    std::vector<bool> serversV6;
    std::vector<std::string> searchDomains;
    bool everyName = false;  // a full tunnel: every name goes to these servers ("~.")
};
DnsRequest dnsRequestOf(const HelperSettings& s);

// The connection NetworkManager gets for the tunnel device (a{sa{sv}}, floating).
GVariant* nmConnectionSettings(const std::string& device, const std::string& uuid, const HelperSettings& s,
                     const DnsRequest& r, bool vnetHeader);

// The text of the plain file while the tunnel is up.
std::string resolvConfText(const DnsRequest& r);

class Resolver {
public:
    // `resolvConf`: the resolver file (its folder is opened once, without following links).
    // `useSystemManagers`: whether to look for resolved, NetworkManager and resolvconf at all.
    Resolver(const DirHandle& state, std::string resolvConf, bool useSystemManagers);
    ~Resolver();

    // Right after the device is made, before it has addresses: keeps NetworkManager from
    // adopting it unless it gets the DNS through our connection.
    void deviceCreated(const std::string& device);
    // Applies the servers for the tunnel link; an error text when it could not, after undoing
    // its own part.
    std::optional<std::string> apply(const std::string& device, unsigned ifindex, const HelperSettings& settings);
    // Which manager took the servers and which servers, for the tunnel's status.
    const std::string& summary() const { return summary_; }
    // Puts back what the record says was changed; does nothing when nothing was.
    void restore();

private:
    DnsProbe probe() const;
    std::optional<std::string> applyFile(const DnsRequest& request);
    void startWatch(const std::string& text);
    void stopWatch();
    void rewriteIfReplaced(const std::string& text);

    const DirHandle& state_;
    std::string resolvConf_;
    bool useSystemManagers_;
    std::string summary_;
    std::thread watcher_;
    int watchStop_ = -1;  // an eventfd the watcher also polls
};

}  // namespace quilvex::nethelper

/*
 * Chooses which DNS manager takes a tunnel's servers, applies them there, and undoes them later.
 * probe() gathers facts: the resolver file's link target, which bus names are owned,
 * NetworkManager's DNS mode and the kind of resolvconf program. detectDnsManager() turns those
 * facts into a choice. apply() writes a "dns" record in the state folder before its first change,
 * then sets the servers through resolved over D-Bus, a volatile NetworkManager connection,
 * resolvconf, or by replacing the resolver file itself. restore() reads that record back, in this
 * run or at a later start, and undoes exactly what it names. While the file is replaced, a watcher
 * thread writes our text back whenever another program replaces it.
 */
#include "Resolver.h"

#include "Command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>

namespace quilvex::nethelper {

using privileged::runCommand;
using privileged::systemTool;

namespace {

// Names the state record that says which manager took the servers. Its first line is a kind word
// with an optional argument, such as "resolved 7" or "nm" followed by a uuid, and restore() parses
// it.
constexpr const char* kDnsRecord = "dns";
// Names the copy of the resolver file's form before our first rewrite: "none", "link" and the
// target, or "file", the decimal mode, a newline and then the bytes.
constexpr const char* kSavedResolvConf = "resolv.conf.saved";
constexpr const char* kResolveName = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kNmName = "org.freedesktop.NetworkManager";
constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNmSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kNmDnsPath = "/org/freedesktop/NetworkManager/DnsManager";
// Debian's resolvconf orders its records by name (/etc/resolvconf/interface-order): "tun*"
// comes before every wired and wireless link.
constexpr const char* kResolvconfRecord = "tun.quilvex";
// A full tunnel's DNS priority in NetworkManager: negative excludes every connection with a
// higher value, and nothing can be lower. A split tunnel's is NetworkManager's own for VPNs.
constexpr int kNmExclusivePriority = INT_MIN;
constexpr int kNmSplitPriority = 50;

// Holds one reference to the system-bus connection for the length of a scope. A failed connect
// leaves c null and drops the error, so callers test the bool before using it. Copying is deleted
// so the reference is released only once.
struct Bus {
    GDBusConnection* c = nullptr;
    Bus() {
        GError* error = nullptr;
        c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (error) g_error_free(error);
    }
    ~Bus() {
        if (c) g_object_unref(c);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    explicit operator bool() const { return c != nullptr; }
};

// One call; the reply (to unref) or nullptr with the error text. Takes `args` (floating).
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
               GVariant* args, const GVariantType* replyType, std::string* error, int timeoutMs = 10000) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, name, path, iface, method, args, replyType, G_DBUS_CALL_FLAGS_NONE,
                                              timeoutMs, nullptr, &e);
    // A null reply with e set is the failure case. The method name goes in front of the message so
    // the caller's error names the call that failed.
    if (e) {
        if (error) *error = std::string(method) + ": " + e->message;
        g_error_free(e);
    }
    return r;
}

// The reply is only checked for success and then dropped; nullopt means resolved accepted the
// call.
std::optional<std::string> callResolved(GDBusConnection* bus, const char* method, GVariant* args) {
    std::string error;
    GVariant* r = call(bus, kResolveName, kResolvePath, kResolveManager, method, args, nullptr, &error);
    if (!r) return error;
    g_variant_unref(r);
    return std::nullopt;
}

// A failed or timed-out call counts as "not owned", so a bus that does not answer within 5 s makes
// the manager look absent.
bool nameOwned(GDBusConnection* bus, const char* name) {
    GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), nullptr, 5000);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// Returns empty when the call fails or the property is not a string; detectDnsManager treats an
// empty mode as "does not write".
std::string stringProperty(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                           const char* property) {
    GVariant* r = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, property),
                       G_VARIANT_TYPE("(v)"), nullptr, 5000);
    if (!r) return {};
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    std::string out = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
    g_variant_unref(value);
    g_variant_unref(r);
    return out;
}

// NetworkManager's object of a device; it sees a new device a moment after the kernel does.
std::string nmDevice(GDBusConnection* bus, const std::string& device, std::chrono::milliseconds wait) {
    // Retries every 20 ms until the deadline. The deadline is only checked between tries, and each
    // try may take up to 2 s.
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        GVariant* r = call(bus, kNmName, kNmPath, kNmName, "GetDeviceByIpIface", g_variant_new("(s)", device.c_str()),
                           G_VARIANT_TYPE("(o)"), nullptr, 2000);
        if (r) {
            const char* path = nullptr;
            g_variant_get(r, "(&o)", &path);
            std::string out = path;
            g_variant_unref(r);
            return out;
        }
        // An empty result tells the caller that NetworkManager did not list the device in time.
        if (std::chrono::steady_clock::now() >= until) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads a fresh random UUID from the kernel and trims the trailing newline. The result is empty on
// any failure, and apply() then fails as if the record could not be written.
std::string newUuid() {
    int fd = ::open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC);
    char buf[64] = {};
    ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) ::close(fd);
    std::string out = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Reads at most 31 bytes, which is enough for a sysfs flag word. The result is empty when the file
// cannot be read.
std::string readSysfs(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[32] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Splits "/etc/resolv.conf" into "/etc" and "resolv.conf", so the file is reached through a folder
// handle with the *at calls.
std::pair<std::string, std::string> split(const std::string& path) {
    std::filesystem::path p(path);
    return {p.parent_path().string(), p.filename().string()};
}

// Puts the separator only between items: {"a","b"} with ", " gives "a, b", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& list, const char* separator) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

const char* dnsManagerName(DnsManager m) {
    switch (m) {
    case DnsManager::resolved: return "systemd-resolved";
    case DnsManager::networkManager: return "NetworkManager";
    case DnsManager::resolvconf: return "resolvconf";
    case DnsManager::file: return "the resolver file";
    }
    return "?";
}

DnsChoice detectDnsManager(const DnsProbe& p) {
    // resolved answers every program on the machine (its stub or its NSS module), whoever else
    // runs: NetworkManager in "systemd-resolved" mode hands its own DNS to it as well.
    if (p.resolved) return {DnsManager::resolved, "systemd-resolved runs"};
    // A NetworkManager that rewrites the resolver file would overwrite ours, so the file is taken
    // over directly and the watcher keeps it.
    if (p.networkManager) {
        // True only for a known, non-empty mode other than "none" or "systemd-resolved" together
        // with an rc-manager other than "unmanaged". For example, dns=default with
        // rc-manager=symlink gives true.
        bool writes = p.nmMode != "none" && p.nmMode != "systemd-resolved" && p.nmRcManager != "unmanaged" &&
                      !p.nmMode.empty();
        // Its own connection on the tunnel device would take the servers, but activating one
        // there drops the tunnel's routes as NetworkManager lets go of the device's earlier
        // state: until that is solved the device stays unmanaged and the file is kept ours.
        if (writes) return {DnsManager::file, "NetworkManager writes the resolver file (dns=" + p.nmMode +
                                                  ", rc-manager=" + p.nmRcManager + "): kept ours while the tunnel is up"};
    }
    // Debian's resolvconf shows as the resolver file linking into /run/resolvconf/, either
    // absolutely or relative from /etc, as in "../run/resolvconf/resolv.conf".
    bool debianResolvconf = p.resolvConfLink.find("/run/resolvconf/") != std::string::npos ||
                            p.resolvConfLink.rfind("../run/resolvconf/", 0) == 0;
    // Having a resolvconf program is not enough on its own. It must be Debian's (the file links
    // into its folder) or openresolv, which probe() recognizes by /etc/resolvconf.conf being a
    // regular file.
    if (p.resolvconfProgram && (debianResolvconf || p.openresolv))
        return {DnsManager::resolvconf, p.openresolv ? "openresolv writes the resolver file"
                                                     : "the resolver file is resolvconf's: " + p.resolvConfLink};
    // Every remaining case writes the file ourselves; the reason records NetworkManager's settings
    // for the log.
    if (p.networkManager) return {DnsManager::file, "NetworkManager leaves the resolver file alone: dns=" + p.nmMode +
                                                        ", rc-manager=" + p.nmRcManager + "; no other manager found"};
    return {DnsManager::file, "no resolver manager found"};
}

// everyName follows whether the settings make a full tunnel. serversV6 is copied so that it lines
// up index for index with servers.
DnsRequest dnsRequestOf(const HelperSettings& s) {
    DnsRequest r;
    r.servers = s.dns;
    r.serversV6 = s.dnsV6;
    r.searchDomains = s.dnsSearch;
    r.everyName = s.fullTunnel();
    return r;
}

// restore() checks the first header line to know the file is still ours, so that text must not
// change. Servers of both families are listed, since servers holds both.
std::string resolvConfText(const DnsRequest& r) {
    std::string out = "# Written by the Quilvex network helper while a tunnel is up; the previous file comes back\n"
                      "# when the tunnel ends.\n";
    for (const auto& d : r.servers) out += "nameserver " + d + "\n";
    if (!r.searchDomains.empty()) out += "search " + joined(r.searchDomains, " ") + "\n";
    return out;
}

namespace {

// Makes three calls in order: servers, domains, default route. The first error stops the rest, and
// apply() then reverts the link through restore().
std::optional<std::string> applyResolved(GDBusConnection* bus, unsigned ifindex, const DnsRequest& r) {
    GVariantBuilder servers;
    g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
    for (std::size_t i = 0; i < r.servers.size(); ++i) {
        unsigned char bytes[16] = {};
        bool v6 = r.serversV6[i];
        ::inet_pton(v6 ? AF_INET6 : AF_INET, r.servers[i].c_str(), bytes);
        GVariant* address = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, v6 ? 16 : 4, 1);
        g_variant_builder_add(&servers, "(i@ay)", v6 ? AF_INET6 : AF_INET, address);
    }
    auto index = static_cast<gint32>(ifindex);
    // Passing the builder to g_variant_new ends it and takes its contents, so it needs no separate
    // clear.
    if (auto e = callResolved(bus, "SetLinkDNS", g_variant_new("(ia(iay))", index, &servers))) return e;
    GVariantBuilder domains;
    g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
    // The search domains go to this link's servers (and complete single names); a full tunnel
    // adds the root as a routing-only domain, so every name is asked here.
    for (const auto& d : r.searchDomains) g_variant_builder_add(&domains, "(sb)", d.c_str(), FALSE);
    if (r.everyName) g_variant_builder_add(&domains, "(sb)", ".", TRUE);
    if (auto e = callResolved(bus, "SetLinkDomains", g_variant_new("(ia(sb))", index, &domains))) return e;
    // Default route is true only for a full tunnel, so a split tunnel's link is asked only about
    // its domains.
    return callResolved(bus, "SetLinkDefaultRoute", g_variant_new("(ib)", index, r.everyName ? TRUE : FALSE));
}

}  // namespace

// The connection NetworkManager gets for the tunnel device: only what we set, in its memory only.
GVariant* nmConnectionSettings(const std::string& device, const std::string& uuid, const HelperSettings& s,
                               const DnsRequest& r, bool vnetHeader) {
    // Builds the nested a{sa{sv}} dictionary with a "connection" section, a "tun" section, then
    // "ipv4" and "ipv6". The result is floating and is taken by the call that sends it.
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    GVariantBuilder c;
    g_variant_builder_init(&c, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&c, "{sv}", "id", g_variant_new_string(("Quilvex tunnel (" + device + ")").c_str()));
    g_variant_builder_add(&c, "{sv}", "uuid", g_variant_new_string(uuid.c_str()));
    g_variant_builder_add(&c, "{sv}", "type", g_variant_new_string("tun"));
    g_variant_builder_add(&c, "{sv}", "interface-name", g_variant_new_string(device.c_str()));
    // With autoconnect off, NetworkManager brings this profile up only through the activation call
    // below.
    g_variant_builder_add(&c, "{sv}", "autoconnect", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&all, "{sa{sv}}", "connection", &c);
    GVariantBuilder tun;
    g_variant_builder_init(&tun, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&tun, "{sv}", "mode", g_variant_new_uint32(1));
    g_variant_builder_add(&tun, "{sv}", "pi", g_variant_new_boolean(FALSE));
    // The caller passes the device's actual flag, read from sysfs.
    g_variant_builder_add(&tun, "{sv}", "vnet-hdr", g_variant_new_boolean(vnetHeader));
    g_variant_builder_add(&tun, "{sv}", "multi-queue", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&all, "{sa{sv}}", "tun", &tun);
    const int priority = r.everyName ? kNmExclusivePriority : kNmSplitPriority;
    // Both families always get a section; a family without a tunnel address is switched off rather
    // than left out.
    for (bool v6 : {false, true}) {
        GVariantBuilder ip, addresses, servers, search;
        g_variant_builder_init(&ip, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_init(&addresses, G_VARIANT_TYPE("aa{sv}"));
        // The dns property's type differs by family: a uint32 per IPv4 server, a 16-byte array per
        // IPv6 server.
        g_variant_builder_init(&servers, v6 ? G_VARIANT_TYPE("aay") : G_VARIANT_TYPE("au"));
        g_variant_builder_init(&search, G_VARIANT_TYPE("as"));
        bool any = false;
        for (const auto& a : s.addresses) {
            if (a.v6 != v6) continue;
            any = true;
            GVariantBuilder one;
            g_variant_builder_init(&one, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&one, "{sv}", "address", g_variant_new_string(a.address.c_str()));
            g_variant_builder_add(&one, "{sv}", "prefix", g_variant_new_uint32(a.length));
            g_variant_builder_add(&addresses, "a{sv}", &one);
        }
        for (std::size_t i = 0; i < r.servers.size(); ++i) {
            if (r.serversV6[i] != v6) continue;
            unsigned char bytes[16] = {};
            ::inet_pton(v6 ? AF_INET6 : AF_INET, r.servers[i].c_str(), bytes);
            if (v6) {
                g_variant_builder_add(&servers, "@ay", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, 16, 1));
            } else {
                std::uint32_t raw = 0;
                std::memcpy(&raw, bytes, 4);  // NetworkManager takes the address in network order
                g_variant_builder_add(&servers, "u", raw);
            }
        }
        for (const auto& d : r.searchDomains) g_variant_builder_add(&search, "s", d.c_str());
        // "~." is NetworkManager's routing-only root domain, the counterpart of the "." routing
        // domain given to resolved.
        if (r.everyName) g_variant_builder_add(&search, "s", "~.");
        // Without an address of the family NetworkManager leaves the family alone.
        const char* method = any ? "manual" : (v6 ? "ignore" : "disabled");
        g_variant_builder_add(&ip, "{sv}", "method", g_variant_new_string(method));
        // Only a family with an address gets addresses, servers, search list and priority.
        // Otherwise those three builders are cleared, so nothing built stays unreleased.
        if (any) {
            g_variant_builder_add(&ip, "{sv}", "address-data", g_variant_builder_end(&addresses));
            g_variant_builder_add(&ip, "{sv}", "dns", g_variant_builder_end(&servers));
            g_variant_builder_add(&ip, "{sv}", "dns-search", g_variant_builder_end(&search));
            g_variant_builder_add(&ip, "{sv}", "dns-priority", g_variant_new_int32(priority));
            // Our routes and default route stay ours: in our own table, set by the helper.
            g_variant_builder_add(&ip, "{sv}", "never-default", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&ip, "{sv}", "may-fail", g_variant_new_boolean(TRUE));
        } else {
            g_variant_builder_clear(&addresses);
            g_variant_builder_clear(&servers);
            g_variant_builder_clear(&search);
        }
        // Adding &ip ends that builder as its contents go into the outer dictionary.
        g_variant_builder_add(&all, "{sa{sv}}", v6 ? "ipv6" : "ipv4", &ip);
    }
    return g_variant_builder_end(&all);
}

namespace {

std::optional<std::string> applyNetworkManager(GDBusConnection* bus, const std::string& device, const std::string& uuid,
                                               const HelperSettings& s, const DnsRequest& r) {
    // Waits up to 2 s for the device object; the connection is activated on that object.
    std::string path = nmDevice(bus, device, std::chrono::seconds(2));
    if (path.empty()) return "NetworkManager does not know " + device;
    // The device's own flags, so that NetworkManager finds our connection fits the device.
    unsigned long flags = std::strtoul(readSysfs("/sys/class/net/" + device + "/tun_flags").c_str(), nullptr, 16);
    bool vnet = (flags & 0x4000) != 0;  // IFF_VNET_HDR
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // Never written to disk; deleted by NetworkManager when it goes down.
    g_variant_builder_add(&options, "{sv}", "persist", g_variant_new_string("volatile"));
    // Only success matters here. The returned paths are dropped, and the uuid already in the DNS
    // record is how restore() finds the connection again.
    std::string error;
    GVariant* reply = call(bus, kNmName, kNmPath, kNmName, "AddAndActivateConnection2",
                           g_variant_new("(@a{sa{sv}}oo@a{sv})", nmConnectionSettings(device, uuid, s, r, vnet),
                                         path.c_str(), "/", g_variant_builder_end(&options)),
                           G_VARIANT_TYPE("(ooa{sv})"), &error);
    if (!reply) return error;
    g_variant_unref(reply);
    return std::nullopt;
}

// Looks up the connection by the uuid from the DNS record and deletes it; a failure on either call
// is ignored.
void deleteNmConnection(GDBusConnection* bus, const std::string& uuid) {
    GVariant* r = call(bus, kNmName, kNmSettingsPath, "org.freedesktop.NetworkManager.Settings", "GetConnectionByUuid",
                       g_variant_new("(s)", uuid.c_str()), G_VARIANT_TYPE("(o)"), nullptr);
    if (!r) return;  // gone with the device already
    const char* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    GVariant* d = call(bus, kNmName, path, "org.freedesktop.NetworkManager.Settings.Connection", "Delete", nullptr,
                       nullptr, nullptr);
    if (d) g_variant_unref(d);
    g_variant_unref(r);
}

}  // namespace

Resolver::Resolver(const DirHandle& state, std::string resolvConf, bool useSystemManagers)
    : state_(state), resolvConf_(std::move(resolvConf)), useSystemManagers_(useSystemManagers) {}

// Stops the watcher thread before the members it reads are destroyed.
Resolver::~Resolver() { stopWatch(); }

DnsProbe Resolver::probe() const {
    DnsProbe p;
    auto [folder, name] = split(resolvConf_);
    if (DirHandle dir = DirHandle::open(folder)) {
        char target[4096];
        ssize_t n = ::readlinkat(dir.fd(), name.c_str(), target, sizeof target);
        // A target that fills the whole buffer may be cut short, so it is dropped and the file
        // counts as not a link.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof target) p.resolvConfLink.assign(target, static_cast<std::size_t>(n));
    }
    // With system managers off, only the link target is filled in; the bus and resolvconf facts
    // keep their defaults.
    if (!useSystemManagers_) return p;
    // An unreachable bus leaves resolved and NetworkManager unset, as if neither ran.
    if (Bus bus; bus) {
        p.resolved = nameOwned(bus.c, kResolveName);
        p.networkManager = nameOwned(bus.c, kNmName);
        if (p.networkManager) {
            const char* iface = "org.freedesktop.NetworkManager.DnsManager";
            p.nmMode = stringProperty(bus.c, kNmName, kNmDnsPath, iface, "Mode");
            p.nmRcManager = stringProperty(bus.c, kNmName, kNmDnsPath, iface, "RcManager");
        }
    }
    std::string program = systemTool("resolvconf");
    if (!program.empty()) {
        std::error_code ec;
        // resolved's stand-in is a link to resolvectl.
        auto real = std::filesystem::canonical(program, ec).filename().string();
        p.resolvconfProgram = !ec && real != "resolvectl" && real != "systemctl";
        // openresolv's configuration is a file where Debian's resolvconf has a folder.
        struct stat st {};
        p.openresolv = p.resolvconfProgram && ::stat("/etc/resolvconf.conf", &st) == 0 && S_ISREG(st.st_mode);
    }
    return p;
}

// Runs before the device has addresses. When NetworkManager is present and the choice is not
// NetworkManager, the device is marked unmanaged over D-Bus. Without a device object after 1 s,
// nothing is done.
void Resolver::deviceCreated(const std::string& device) {
    if (!useSystemManagers_) return;
    Bus bus;
    if (!bus || !nameOwned(bus.c, kNmName)) return;
    // NetworkManager takes the DNS through a connection of ours on the device: it stays managed.
    if (detectDnsManager(probe()).manager == DnsManager::networkManager) return;
    std::string path = nmDevice(bus.c, device, std::chrono::seconds(1));
    if (path.empty()) return;
    // Until the device goes: set through its interface, never in its configuration files.
    GVariant* r = call(bus.c, kNmName, path.c_str(), "org.freedesktop.DBus.Properties", "Set",
                       g_variant_new("(ssv)", "org.freedesktop.NetworkManager.Device", "Managed", g_variant_new_boolean(FALSE)),
                       nullptr, nullptr);
    if (r) g_variant_unref(r);
}

std::optional<std::string> Resolver::apply(const std::string& device, unsigned ifindex, const HelperSettings& settings) {
    // Cleared first, so a failed or DNS-less apply reports no manager.
    summary_.clear();
    // With no servers, no record is written, so a later restore() finds nothing to undo.
    if (settings.dns.empty()) return std::nullopt;
    DnsRequest request = dnsRequestOf(settings);
    DnsProbe found = probe();
    DnsChoice choice = detectDnsManager(found);
    std::optional<std::string> error;
    if (choice.manager == DnsManager::resolved || choice.manager == DnsManager::networkManager) {
        Bus bus;
        if (!bus) return std::string("the system bus does not answer");
        if (choice.manager == DnsManager::resolved) {
            // Each branch writes its record before its first change, so a helper that dies midway
            // still leaves restore() something to act on. For interface index 7 the record is
            // "resolved 7".
            if (!state_.write(kDnsRecord, "resolved " + std::to_string(ifindex) + "\n", 0600))
                return std::string("cannot write the DNS record");
            error = applyResolved(bus.c, ifindex, request);
        } else {
            std::string uuid = newUuid();
            if (uuid.empty() || !state_.write(kDnsRecord, "nm " + uuid + "\n", 0600))
                return std::string("cannot write the DNS record");
            error = applyNetworkManager(bus.c, device, uuid, settings, request);
        }
    } else if (choice.manager == DnsManager::resolvconf) {
        // openresolv's record is named after the device; Debian's uses the fixed kResolvconfRecord
        // name for its ordering.
        std::string record = found.openresolv ? device : std::string(kResolvconfRecord);
        if (!state_.write(kDnsRecord, "resolvconf " + record + "\n", 0600)) return std::string("cannot write the DNS record");
        std::vector<std::string> args{"-a", record};
        // openresolv can leave out every other record while ours is there.
        if (record == device && request.everyName) args.insert(args.begin(), "-x");
        // The same resolv.conf text that the file branch writes is given to resolvconf as its
        // input.
        auto result = runCommand(systemTool("resolvconf"), args, resolvConfText(request));
        if (!result.ok) error = "resolvconf: " + (result.diagnostics.empty() ? std::string("failed") : result.diagnostics);
    } else {
        error = applyFile(request);
    }
    // Any failure undoes what this call set up through the record it just wrote, so apply leaves
    // nothing of its DNS change behind.
    if (error) {
        restore();
        return error;
    }
    summary_ = (choice.manager == DnsManager::file ? "the file " + resolvConf_ : std::string(dnsManagerName(choice.manager))) +
               ": " + joined(request.servers, ", ");
    if (!request.searchDomains.empty()) summary_ += "; search " + joined(request.searchDomains, ", ");
    summary_ += request.everyName ? "; every name" : "; the search domains' names";
    summary_ += " [" + choice.why + "]";
    return std::nullopt;
}

std::optional<std::string> Resolver::applyFile(const DnsRequest& request) {
    auto [folder, name] = split(resolvConf_);
    DirHandle dir = DirHandle::open(folder);
    if (!dir) return "cannot open " + folder;
    // What is there now, in a form restore() can put back exactly.
    std::string saved;
    char target[4096];
    ssize_t n = ::readlinkat(dir.fd(), name.c_str(), target, sizeof target);
    // readlinkat succeeds only on a link, and ENOENT means there is no file. Any other failure,
    // such as EINVAL on a regular file, falls through to reading the bytes.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof target) {
        saved = "link\n" + std::string(target, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == ENOENT) {
        saved = "none\n";
    } else {
        struct stat st {};
        auto bytes = dir.read(name);
        if (!bytes || ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return "cannot read " + resolvConf_;
        // The mode is kept in decimal: 0644 is stored as "file 420", and restore() parses it back
        // with base 10.
        saved = "file " + std::to_string(st.st_mode & 07777) + "\n" + *bytes;
    }
    // A record left by a tunnel whose restore has not run yet holds the true original.
    if (!state_.exists(kSavedResolvConf) && !state_.write(kSavedResolvConf, saved, 0600))
        return std::string("cannot save the resolver file");
    // Written after the original is saved and before the file is replaced, so restore() never
    // meets a "file" record without its saved copy.
    if (!state_.write(kDnsRecord, "file\n", 0600)) return std::string("cannot write the DNS record");
    std::string text = resolvConfText(request);
    if (!dir.write(name, text, 0644)) return "cannot replace " + resolvConf_;
    // The watcher starts only after our write, with the exact text it compares against.
    startWatch(text);
    return std::nullopt;
}

// Watches the folder rather than the file, because a replacement by rename or by delete-and-create
// gives the name a new inode. Events for other names in the folder are skipped.
void Resolver::startWatch(const std::string& text) {
    stopWatch();
    auto [folder, name] = split(resolvConf_);
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) return;
    if (::inotify_add_watch(in, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) < 0) {
        ::close(in);
        return;
    }
    // stopWatch wakes the thread's blocking poll through this eventfd. The thread takes its own
    // copies of both descriptors and of the text.
    watchStop_ = ::eventfd(0, EFD_CLOEXEC);
    int stop = watchStop_;
    watcher_ = std::thread([this, in, stop, text, name = name] {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
            // EINTR loops again; any other poll error ends the watcher.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            bool ours = false;
            ssize_t n;
            // Drains every queued event. Each inotify record is a header plus len name bytes, so
            // the pointer steps by both.
            while ((n = ::read(in, buf, sizeof buf)) > 0)
                for (char* p = buf; p < buf + n;) {
                    auto* e = reinterpret_cast<inotify_event*>(p);
                    if (e->len && name == e->name) ours = true;
                    p += sizeof(inotify_event) + e->len;
                }
            if (!ours) continue;
            // A writer that writes in steps (truncate, then write) is let finish first.
            pollfd wait{stop, POLLIN, 0};
            // A stop request during the 50 ms pause ends the thread without a rewrite.
            if (::poll(&wait, 1, 50) > 0) break;
            // Events from the pause are dropped. Our own rewrite raises new ones, and on the next
            // pass the file matches the text and is left alone.
            while (::read(in, buf, sizeof buf) > 0) {
            }
            rewriteIfReplaced(text);
        }
        ::close(in);
    });
}

// Any other content, including a link or a missing file, is recorded as the machine's new
// original, and then our text is written back.
void Resolver::rewriteIfReplaced(const std::string& text) {
    auto [folder, name] = split(resolvConf_);
    DirHandle dir = DirHandle::open(folder);
    if (!dir) return;
    struct stat st {};
    bool exists = ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string now;
    if (exists && S_ISREG(st.st_mode)) {
        auto bytes = dir.read(name);
        if (bytes && *bytes == text) return;  // ours, as written
        now = "file " + std::to_string(st.st_mode & 07777) + "\n" + bytes.value_or("");
    } else if (exists && S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlinkat(dir.fd(), name.c_str(), target, sizeof target);
        // A link target that cannot be read in full is left alone, and nothing is rewritten.
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return;
        now = "link\n" + std::string(target, static_cast<std::size_t>(n));
    } else {
        now = "none\n";
    }
    // The other writer's version is the one the machine has without us from now on.
    if (state_.write(kSavedResolvConf, now, 0600)) (void)dir.write(name, text, 0644);
}

// Writing 1 makes the eventfd readable, which ends the thread's poll. The join comes before the
// close, so the thread is gone before its descriptor is. A second call returns at once because
// watchStop_ is -1.
void Resolver::stopWatch() {
    if (watchStop_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(watchStop_, &one, sizeof one);
    if (watcher_.joinable()) watcher_.join();
    ::close(watchStop_);
    watchStop_ = -1;
}

void Resolver::restore() {
    // Stops the watcher first, so it cannot write our text back while the original is being
    // restored.
    stopWatch();
    summary_.clear();
    auto record = state_.read(kDnsRecord, 256);
    // With no record there is nothing of ours to undo, as after a DNS-less apply.
    if (!record) return;
    // Only the first line counts. For a record like "nm U" the kind is "nm" and the argument is U;
    // a line without a space gives an empty argument.
    std::string line = record->substr(0, record->find('\n'));
    std::string kind = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
    if (kind == "resolved") {
        // An index that cannot be parsed becomes 0.
        long index = std::strtol(arg.c_str(), nullptr, 10);
        if (Bus bus; bus)
            // The link may be gone already, and its settings with it: an error here is fine.
            (void)callResolved(bus.c, "RevertLink", g_variant_new("(i)", static_cast<gint32>(index)));
    } else if (kind == "nm") {
        if (Bus bus; bus) deleteNmConnection(bus.c, arg);
    } else if (kind == "resolvconf") {
        std::string program = systemTool("resolvconf");
        // Only our own record's name reaches the program: it was written by us, and checked.
        bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
        if (!program.empty() && plain) (void)runCommand(program, {"-d", arg});
    } else if (auto saved = state_.read(kSavedResolvConf)) {
        auto [folder, name] = split(resolvConf_);
        DirHandle dir = DirHandle::open(folder);
        auto newline = saved->find('\n');
        if (!dir || newline == std::string::npos) return;
        std::string head = saved->substr(0, newline);
        std::string body = saved->substr(newline + 1);
        // Only a file that is still ours is put back; one another program wrote since stays.
        auto current = dir.read(name);
        struct stat st {};
        bool stillOurs = current && ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode) &&
                         current->rfind("# Written by the Quilvex network helper while a tunnel is up", 0) == 0;
        // A file that is no longer ours counts as done: the saved copy is dropped and the other
        // writer's file stays.
        bool done = !stillOurs;
        if (!stillOurs) {
        } else if (head == "none") {
            done = ::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
        } else if (head == "link") {
            // The link is created under a temporary name and renamed over the file, so the name
            // never goes missing in between.
            std::string temp = "." + name + ".quilvex-link";
            ::unlinkat(dir.fd(), temp.c_str(), 0);
            done = ::symlinkat(body.c_str(), dir.fd(), temp.c_str()) == 0 &&
                   ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) == 0;
        } else if (head.rfind("file ", 0) == 0) {
            auto mode = static_cast<unsigned>(std::strtoul(head.c_str() + 5, nullptr, 10));
            // A saved "file 420" head writes the saved bytes back with mode 0644.
            done = dir.write(name, body, mode & 07777);
        }
        // Kept when it could not be put back, for the next start to try again.
        if (!done) return;
        state_.remove(kSavedResolvConf);
    }
    // The DNS record goes last. When the saved copy could not be put back, the early return keeps
    // both records for the next try.
    state_.remove(kDnsRecord);
}

}  // namespace quilvex::nethelper

#include "Resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace quilvex::nethelper {
namespace {

constexpr const char* kDnsRecord = "dns";
constexpr const char* kSavedResolvConf = "resolv.conf.saved";
constexpr const char* kResolveName = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";

GDBusConnection* systemBus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (error) g_error_free(error);
    return bus;
}

bool resolvedRuns(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kResolveName),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// One call to resolved's manager; the error text when it failed. Takes `args` (floating).
std::optional<std::string> callResolved(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, kResolveName, kResolvePath, kResolveManager, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (r) g_variant_unref(r);
    if (!error) return std::nullopt;
    std::string text = std::string(method) + ": " + error->message;
    g_error_free(error);
    return text;
}

std::optional<std::string> applyResolved(GDBusConnection* bus, unsigned ifindex, const HelperSettings& s) {
    GVariantBuilder servers;
    g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
    for (std::size_t i = 0; i < s.dns.size(); ++i) {
        unsigned char bytes[16] = {};
        bool v6 = s.dnsV6[i];
        ::inet_pton(v6 ? AF_INET6 : AF_INET, s.dns[i].c_str(), bytes);
        GVariant* address = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, v6 ? 16 : 4, 1);
        g_variant_builder_add(&servers, "(i@ay)", v6 ? AF_INET6 : AF_INET, address);
    }
    auto index = static_cast<gint32>(ifindex);
    if (auto e = callResolved(bus, "SetLinkDNS", g_variant_new("(ia(iay))", index, &servers))) return e;
    GVariantBuilder domains;
    g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
    // "~.": the root as a routing-only domain, so every name is asked on this link.
    g_variant_builder_add(&domains, "(sb)", ".", TRUE);
    if (auto e = callResolved(bus, "SetLinkDomains", g_variant_new("(ia(sb))", index, &domains))) return e;
    return callResolved(bus, "SetLinkDefaultRoute", g_variant_new("(ib)", index, TRUE));
}

std::string fileText(const HelperSettings& s) {
    std::string out = "# Written by the Quilvex network helper while a tunnel is up; the previous file comes back\n"
                      "# when the tunnel ends.\n";
    for (const auto& d : s.dns) out += "nameserver " + d + "\n";
    return out;
}

// The folder and last name of a path.
std::pair<std::string, std::string> split(const std::string& path) {
    std::filesystem::path p(path);
    return {p.parent_path().string(), p.filename().string()};
}

}  // namespace

Resolver::Resolver(const DirHandle& state, std::string resolvConf, bool useResolved)
    : state_(state), resolvConf_(std::move(resolvConf)), useResolved_(useResolved) {}

std::optional<std::string> Resolver::apply(unsigned ifindex, const HelperSettings& settings) {
    if (settings.dns.empty()) return std::nullopt;
    GDBusConnection* bus = useResolved_ ? systemBus() : nullptr;
    if (bus && resolvedRuns(bus)) {
        if (!state_.write(kDnsRecord, "resolved " + std::to_string(ifindex) + "\n", 0600)) {
            g_object_unref(bus);
            return std::string("cannot write the DNS record");
        }
        auto error = applyResolved(bus, ifindex, settings);
        g_object_unref(bus);
        if (error) restore();
        return error;
    }
    if (bus) g_object_unref(bus);
    auto error = applyFile(settings);
    if (error) restore();
    return error;
}

std::optional<std::string> Resolver::applyFile(const HelperSettings& settings) {
    auto [folder, name] = split(resolvConf_);
    DirHandle dir = DirHandle::open(folder);
    if (!dir) return "cannot open " + folder;
    // What is there now, in a form restore() can put back exactly.
    std::string saved;
    char target[4096];
    ssize_t n = ::readlinkat(dir.fd(), name.c_str(), target, sizeof target);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof target) {
        saved = "link\n" + std::string(target, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == ENOENT) {
        saved = "none\n";
    } else {
        struct stat st {};
        auto bytes = dir.read(name);
        if (!bytes || ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return "cannot read " + resolvConf_;
        saved = "file " + std::to_string(st.st_mode & 07777) + "\n" + *bytes;
    }
    // A record left by a tunnel whose restore has not run yet holds the true original.
    if (!state_.exists(kSavedResolvConf) && !state_.write(kSavedResolvConf, saved, 0600))
        return std::string("cannot save the resolver file");
    if (!state_.write(kDnsRecord, "file\n", 0600)) return std::string("cannot write the DNS record");
    if (!dir.write(name, fileText(settings), 0644)) return "cannot replace " + resolvConf_;
    return std::nullopt;
}

void Resolver::restore() {
    auto record = state_.read(kDnsRecord, 256);
    if (!record) return;
    if (record->rfind("resolved ", 0) == 0) {
        long index = std::strtol(record->c_str() + 9, nullptr, 10);
        if (GDBusConnection* bus = systemBus()) {
            // The link may be gone already, and its settings with it: an error here is fine.
            (void)callResolved(bus, "RevertLink", g_variant_new("(i)", static_cast<gint32>(index)));
            g_object_unref(bus);
        }
    } else if (auto saved = state_.read(kSavedResolvConf)) {
        auto [folder, name] = split(resolvConf_);
        DirHandle dir = DirHandle::open(folder);
        auto newline = saved->find('\n');
        if (!dir || newline == std::string::npos) return;
        std::string head = saved->substr(0, newline);
        std::string body = saved->substr(newline + 1);
        bool done = false;
        if (head == "none") {
            done = ::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT;
        } else if (head == "link") {
            std::string temp = "." + name + ".quilvex-link";
            ::unlinkat(dir.fd(), temp.c_str(), 0);
            done = ::symlinkat(body.c_str(), dir.fd(), temp.c_str()) == 0 &&
                   ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) == 0;
        } else if (head.rfind("file ", 0) == 0) {
            auto mode = static_cast<unsigned>(std::strtoul(head.c_str() + 5, nullptr, 10));
            done = dir.write(name, body, mode & 07777);
        }
        // Kept when it could not be put back, for the next start to try again.
        if (!done) return;
        state_.remove(kSavedResolvConf);
    }
    state_.remove(kDnsRecord);
}

}  // namespace quilvex::nethelper

// Which DNS manager the helper picks on a machine, what it hands each one, and the plain file's
// watch: written again when another program replaces it, put back only while still ours.
#include "Resolver.h"
#include "fakes/TempDir.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quilvex::nethelper {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DnsManagerChoice, FollowsWhatRunsTheMachinesResolver) {
    struct Case {
        const char* name;
        DnsProbe probe;
        DnsManager expected;
        const char* why;
    };
    // A default DnsProbe has everything off; nm sets NetworkManager with dns=default and
    // rc-manager=symlink. Every later probe copies one of these and changes only the fields shown,
    // so each case differs from its base by a single setting.
    DnsProbe nm;
    nm.networkManager = true;
    nm.nmMode = "default";
    nm.nmRcManager = "symlink";
    DnsProbe nmResolvconf = nm;
    nmResolvconf.nmRcManager = "resolvconf";
    nmResolvconf.resolvconfProgram = true;
    // A relative link into resolvconf's run folder marks the resolver file as resolvconf's own.
    nmResolvconf.resolvConfLink = "../run/resolvconf/resolv.conf";
    DnsProbe nmUnmanaged = nm;
    nmUnmanaged.nmRcManager = "unmanaged";
    DnsProbe nmNone = nm;
    nmNone.nmMode = "none";
    DnsProbe nmUnmanagedResolvconf = nmResolvconf;
    nmUnmanagedResolvconf.nmRcManager = "unmanaged";
    DnsProbe resolved;
    resolved.resolved = true;
    // systemd-resolved running wins even with NetworkManager present.
    DnsProbe resolvedAndNm = nm;
    resolvedAndNm.resolved = true;
    resolvedAndNm.nmMode = "systemd-resolved";
    DnsProbe debianResolvconf;
    debianResolvconf.resolvconfProgram = true;
    debianResolvconf.resolvConfLink = "../run/resolvconf/resolv.conf";
    DnsProbe openresolv;
    openresolv.resolvconfProgram = true;
    openresolv.openresolv = true;
    // The resolvconf program is installed, but the file is neither its link nor managed by
    // openresolv, so the plain file is used.
    DnsProbe resolvconfUnused;
    resolvconfUnused.resolvconfProgram = true;
    const Case cases[] = {
        {"resolved alone", resolved, DnsManager::resolved, "systemd-resolved runs"},
        {"resolved under NetworkManager", resolvedAndNm, DnsManager::resolved, "systemd-resolved runs"},
        {"NetworkManager writing the file", nm, DnsManager::file, "dns=default, rc-manager=symlink"},
        {"NetworkManager through resolvconf", nmResolvconf, DnsManager::file, "rc-manager=resolvconf"},
        {"NetworkManager told to leave the file", nmUnmanaged, DnsManager::file, "leaves the resolver file alone"},
        {"NetworkManager without DNS", nmNone, DnsManager::file, "dns=none"},
        {"NetworkManager leaves it to resolvconf", nmUnmanagedResolvconf, DnsManager::resolvconf, "resolvconf's"},
        {"Debian's resolvconf", debianResolvconf, DnsManager::resolvconf, "../run/resolvconf/resolv.conf"},
        {"openresolv", openresolv, DnsManager::resolvconf, "openresolv"},
        {"resolvconf installed, file not its own", resolvconfUnused, DnsManager::file, "no resolver manager"},
        {"nothing", DnsProbe{}, DnsManager::file, "no resolver manager"},
    };
    for (const auto& c : cases) {
        auto choice = detectDnsManager(c.probe);
        EXPECT_EQ(choice.manager, c.expected) << c.name << ": " << choice.why;
        // Each choice must also give a reason containing the case's why text; the reason is
        // printed when either check fails.
        EXPECT_NE(choice.why.find(c.why), std::string::npos) << c.name << ": " << choice.why;
    }
}

HelperSettings settings(bool full, std::vector<std::string> search = {}) {
    HelperSettings s;
    s.addresses = {*parsePrefix("10.8.0.2/32")};
    s.routes = {*parsePrefix(full ? "0.0.0.0/0" : "10.8.0.0/24")};
    s.dns = {"10.8.0.1", "fd88::1"};
    // dnsV6 runs parallel to dns: the second server, fd88::1, is the IPv6 one.
    s.dnsV6 = {false, true};
    s.dnsSearch = std::move(search);
    return s;
}

std::string printed(GVariant* v) {
    // ref_sink takes ownership of a floating reference, so the unref below frees the variant the
    // caller passed in.
    g_variant_ref_sink(v);
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
}

TEST(DnsManagerNetworkManager, AFullTunnelsConnectionWinsEveryNameAndHoldsOnlyOurSettings) {
    auto s = settings(true, {"corp.example"});
    // In the full-tunnel connection, the "~." search entry makes its servers take every name, and
    // dns-priority is the most negative 32-bit value.
    auto text = printed(nmConnectionSettings("quilvex0", "u-1", s, dnsRequestOf(s), true));
    for (const char* part : {"'type': <'tun'>", "'interface-name': <'quilvex0'>", "'autoconnect': <false>",
                             "'vnet-hdr': <true>", "'pi': <false>",
                             // 10.8.0.1 in network order read as a little-endian number
                             "'dns': <[uint32 16779274]>", "'dns-search': <['corp.example', '~.']>",
                             "'dns-priority': <-2147483648>", "'never-default': <true>",
                             "'address-data': <[{'address': <'10.8.0.2'>, 'prefix': <uint32 32>}]>",
                             // no IPv6 address: NetworkManager leaves IPv6 alone
                             "'ipv6': {'method': <'ignore'>}"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // No gateway and no route keys appear: the connection carries only the interface, its address
    // and DNS settings.
    EXPECT_EQ(text.find("gateway"), std::string::npos) << text;
    EXPECT_EQ(text.find("route"), std::string::npos) << text;
}

TEST(DnsManagerNetworkManager, ASplitTunnelsServersStandBesideTheOthersForItsDomains) {
    auto s = settings(false, {"corp.example"});
    // Adding an IPv6 address lets the IPv6 server appear, encoded as a byte array whose first
    // bytes are 0xfd and 0x88.
    s.addresses.push_back(*parsePrefix("fd88::2/128"));
    auto text = printed(nmConnectionSettings("quilvex0", "u-2", s, dnsRequestOf(s), false));
    EXPECT_NE(text.find("'dns-search': <['corp.example']>"), std::string::npos) << text;
    EXPECT_EQ(text.find("~."), std::string::npos) << text;
    // Priority 50 and no "~." entry, so these servers answer only for corp.example.
    EXPECT_NE(text.find("'dns-priority': <50>"), std::string::npos) << text;
    EXPECT_NE(text.find("'dns': <[[byte 0xfd, 0x88"), std::string::npos) << text;
}

TEST(DnsManagerFile, TheFileNamesTheServersAndSearchDomains) {
    auto s = settings(false, {"corp.example", "lab"});
    // One nameserver line per server in order, and every search domain on a single line separated
    // by spaces.
    EXPECT_EQ(resolvConfText(dnsRequestOf(s)),
              "# Written by the Quilvex network helper while a tunnel is up; the previous file comes back\n"
              "# when the tunnel ends.\nnameserver 10.8.0.1\nnameserver fd88::1\nsearch corp.example lab\n");
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    // A missing file reads as "".
    return {std::istreambuf_iterator<char>(in), {}};
}

// Another program replaces the file the way resolver programs do: a new file renamed over it.
void replace(const fs::path& file, const std::string& text) {
    // Renaming a new file over the path puts a different file there instead of changing the old
    // one in place.
    std::ofstream(file.string() + ".new") << text;
    fs::rename(file.string() + ".new", file);
}

// Polls every 10 ms for up to 5 seconds, then checks once more, so a condition that becomes true
// right at the deadline still counts.
bool eventually(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
        if (done()) return true;
    return done();
}

class DnsManagerFileWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The file starts with the LAN server, the content that a restore with nothing changed
        // would bring back.
        fs::create_directories(dir_ / "etc");
        std::ofstream(file_) << "nameserver 192.168.1.1\n";
        state_ = DirHandle::openPrivate((dir_ / "state").string());
        // An assertion in SetUp stops the test before the body runs.
        ASSERT_TRUE(state_);
    }
    testing::TempDir dir_;
    // dir_ is declared before file_, so the temporary folder exists before file_ is built from its
    // path.
    fs::path file_ = dir_ / "etc/resolv.conf";
    DirHandle state_;
};

TEST_F(DnsManagerFileWatch, AReplacedFileIsWrittenAgainAndTheNewerOneComesBack) {
    Resolver r(state_, file_.string(), false);
    ASSERT_EQ(r.apply("quilvex0", 7, settings(true)), std::nullopt);
    EXPECT_EQ(r.summary(), "the file " + file_.string() + ": 10.8.0.1, fd88::1; every name [no resolver manager found]");
    const std::string ours = readAll(file_);
    ASSERT_NE(ours.find("nameserver 10.8.0.1\n"), std::string::npos);

    // A DHCP renewal writes the LAN's (new) server.
    replace(file_, "nameserver 192.168.1.254\n");
    // The watch puts the tunnel's text back after the renewal replaced it.
    EXPECT_TRUE(eventually([&] { return readAll(file_) == ours; })) << readAll(file_);

    r.restore();
    EXPECT_EQ(readAll(file_), "nameserver 192.168.1.254\n");
    EXPECT_FALSE(state_.exists("dns"));
}

TEST_F(DnsManagerFileWatch, AFileAnotherProgramWroteAfterUsIsLeftAsItIs) {
    {
        Resolver r(state_, file_.string(), false);
        ASSERT_EQ(r.apply("quilvex0", 7, settings(true)), std::nullopt);
    }  // the helper died: nobody watches any more
    replace(file_, "nameserver 192.168.1.254\n");
    Resolver next(state_, file_.string(), false);
    // The file no longer holds what the earlier Resolver wrote, so restore leaves it alone, yet
    // still clears both state entries.
    next.restore();
    EXPECT_EQ(readAll(file_), "nameserver 192.168.1.254\n");
    EXPECT_FALSE(state_.exists("dns"));
    EXPECT_FALSE(state_.exists("resolv.conf.saved"));
}

}  // namespace
}  // namespace quilvex::nethelper

#include "NetworkSetup.h"

#include "Command.h"
#include "NetworkHelperProtocol.h"
#include "RoutingPlan.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quilvex::nethelper {
namespace {

using privileged::runCommand;
using privileged::systemTool;

constexpr const char* kTunnelRecord = "tunnel";

int openTun(const char* name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq req{};
    // Virtio headers where the kernel has them: the provider's loop asks the device which.
    req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(fd, TUNSETIFF, &req) != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// The tunnel's UDP socket: bound, non-blocking, carrying our mark so its packets skip the
// tunnel's routes and pass the leak rules.
int openUdp(const HelperSettings& s, bool ipv6, unsigned mark, std::string& error) {
    bool v6 = ipv6;  // dual-stack whenever the kernel has IPv6
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int off = 0;
    int markValue = static_cast<int>(mark);
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &markValue, sizeof markValue) == 0;
    if (!ok) error = std::string("SO_MARK: ") + std::strerror(errno);
    if (ok && v6) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
    std::uint16_t port = htons(s.listenPort.value_or(0));
    if (ok && v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = port;
        a.sin6_addr = in6addr_any;
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else if (ok) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = port;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (!ok) {
        if (error.empty()) error = std::string("UDP socket: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readSmall(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[16] = {};
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TunnelSetup::TunnelSetup(SetupOptions options, Log log)
    : options_(std::move(options)), log_(std::move(log)), state_(DirHandle::openPrivate(options_.stateDir)),
      resolver_(state_, options_.resolvConf, options_.useResolved) {}

bool TunnelSetup::recorded() const { return state_.exists(kTunnelRecord); }

bool TunnelSetup::ipv6Enabled() const {
    // Off at boot (no /proc/sys/net/ipv6) or by sysctl for new devices.
    return readSmall("/proc/sys/net/ipv6/conf/default/disable_ipv6").rfind("0", 0) == 0 &&
           readSmall("/proc/sys/net/ipv6/conf/all/disable_ipv6").rfind("0", 0) == 0;
}

std::optional<std::string> TunnelSetup::run(const std::string& tool, const std::vector<std::string>& args,
                                            const std::string& input) {
    std::string program = systemTool(tool);
    if (program.empty()) return tool + " is not installed";
    auto result = runCommand(program, args, input);
    if (result.ok) return std::nullopt;
    return tool + ": " + (result.diagnostics.empty() ? std::string("failed") : result.diagnostics);
}

std::variant<AppliedTunnel, SetupFailure> TunnelSetup::apply(const HelperSettings& s, uid_t owner) {
    const auto& n = options_.names;
    bool ipv6 = ipv6Enabled();
    if (s.endpointV6 && !ipv6) return SetupFailure{kErrorSettings, "the endpoint is IPv6 and the kernel has IPv6 disabled"};
    if (s.hasV6() && !ipv6 && log_) log_("IPv6 is disabled in the kernel: the tunnel's IPv6 settings are left out");
    if (!state_.write(kTunnelRecord, std::string(n.device) + "\n" + std::to_string(owner) + "\n", 0600))
        return SetupFailure{kErrorSettings, "cannot write the helper's record"};

    AppliedTunnel out;
    out.interfaceName = n.device;
    out.tun = openTun(n.device);
    if (out.tun < 0) {
        std::string detail = std::string("TUN device: ") + std::strerror(errno);
        undo();
        return SetupFailure{kErrorNoTun, detail};
    }
    auto fail = [&](const char* word, std::string detail) -> SetupFailure {
        if (out.tun >= 0) ::close(out.tun);
        if (out.udp >= 0) ::close(out.udp);
        undo();
        return {word, std::move(detail)};
    };
    // Before the device has addresses, so NetworkManager never adopts it as a connection of its own.
    resolver_.deviceCreated(n.device);
    auto plan = routingPlan(s, n, ipv6);
    if (auto e = run("ip", {"-4", "-batch", "-"}, plan.v4)) return fail(kErrorSettings, *e);
    if (!plan.v6.empty())
        if (auto e = run("ip", {"-6", "-batch", "-"}, plan.v6)) return fail(kErrorSettings, *e);
    if (auto rules = leakRules(s, n); !rules.empty())
        if (auto e = run("nft", {"-f", "-"}, rules)) return fail(kErrorSettings, *e);
    if (auto e = resolver_.apply(n.device, ::if_nametoindex(n.device), s)) return fail(kErrorSettings, "DNS: " + *e);
    out.dns = resolver_.summary();
    std::string error;
    out.udp = openUdp(s, ipv6, n.mark, error);
    if (out.udp < 0) return fail(kErrorSettings, error);
    return out;
}

void TunnelSetup::undo() {
    const auto& n = options_.names;
    // One batch per family that goes on past what is not there (-force); deleting the device
    // takes its addresses and routes with it. The three tools run side by side: the machine
    // should be back to its own state as soon as the tunnel is gone.
    const std::string table = std::to_string(n.table);
    std::string batch = "rule delete pref " + std::to_string(n.rulePriority) + "\n" + "rule delete pref " +
                        std::to_string(n.rulePriority + 1) + "\n" + "route flush table " + table + "\n";
    std::vector<std::thread> tools;
    tools.emplace_back([this, batch, device = std::string(n.device)] {
        (void)run("ip", {"-4", "-force", "-batch", "-"}, "link delete dev " + device + "\n" + batch);
    });
    if (!readSmall("/proc/sys/net/ipv6/conf/all/disable_ipv6").empty())
        tools.emplace_back([this, batch] { (void)run("ip", {"-6", "-force", "-batch", "-"}, batch); });
    // Only our table: present or not, the rest of the ruleset is left as it is.
    tools.emplace_back([this, table = std::string(n.nftTable)] { (void)run("nft", {"delete", "table", "inet", table}); });
    resolver_.restore();
    for (auto& t : tools) t.join();
    state_.remove(kTunnelRecord);
}

}  // namespace quilvex::nethelper

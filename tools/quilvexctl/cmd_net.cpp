// quilvexctl net: the network path status and the TCP reachability probe.
#include "Command.h"

#include "diagnostics/NetworkStatus.h"
#include "platform/PathMonitor.h"
#include "platform/Queue.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace quilvexctl {
namespace {

// Serves as the group's usage text. The timeout range stated here must match kMaxTimeoutMs and
// kDefaultTimeoutMs.
constexpr const char* kUsage =
    "quilvexctl net status\n"
    "quilvexctl net probe HOST PORT [--timeout-ms N]   (N: 1-600000, default 3000)";

constexpr std::uint32_t kDefaultTimeoutMs = 3000;
constexpr std::uint32_t kMaxTimeoutMs = 600000;

// Whole decimal number within [min, max]; nothing else (no sign, no spaces, no suffix).
std::optional<std::uint32_t> parseNumber(const std::string& text, std::uint32_t min, std::uint32_t max) {
    // Ten digits always fit in uint64_t, so from_chars cannot overflow here. For example,
    // "4294967296" parses and is then refused by the range check. Eleven or more characters are
    // refused before parsing.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars already refuses a leading space or '+'. The end check also refuses trailing text,
    // so "300ms" stops at 'm' and is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < min || value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Prints "satisfied" or "unsatisfied" and exits 0 either way. Only extra arguments make it fail.
int status(const Args& args) {
    if (!args.empty()) return usageError("net");
    auto s = quilvex::NetlinkPathMonitor::currentStatus();
    std::cout << (s == quilvex::PathStatus::Satisfied ? "satisfied" : "unsatisfied") << "\n";
    return 0;
}

int probe(const Args& args) {
    Options opts(args, {"--timeout-ms"}, {});
    if (!opts.ok || opts.positional.size() != 2 || opts.positional[0].empty()) return usageError("net");
    // The port range is 0 to 65535, so 0 is accepted here.
    auto port = parseNumber(opts.positional[1], 0, std::numeric_limits<std::uint16_t>::max());
    std::optional<std::uint32_t> timeout = kDefaultTimeoutMs;
    // The timeout is 3000 unless given. A bad value turns it into nullopt, which is rejected
    // together with a bad port just below.
    if (auto t = opts.value("--timeout-ms")) timeout = parseNumber(*t, 1, kMaxTimeoutMs);
    if (!port || !timeout) return usageError("net");

    auto queues = std::make_shared<quilvex::AsioQueues>(2);
    bool open;
    {
        quilvex::NetworkStatus network(std::make_shared<quilvex::NetlinkPathMonitor>(), queues);
        open = network.tcpProbeBlocking(opts.positional[0], static_cast<std::uint16_t>(*port), *timeout);
    }
    queues->shutdown();
    std::cout << (open ? "open" : "closed") << "\n";
    // Exit 1 for "closed" lets a script test reachability by exit status alone.
    return open ? 0 : 1;
}

int runNet(const Args& args) {
    if (args.empty()) return usageError("net");
    const std::string& command = args[0];
    Args rest(args.begin() + 1, args.end());
    if (command == "status") return status(rest);
    if (command == "probe") return probe(rest);
    return usageError("net");
}

}  // namespace
}  // namespace quilvexctl

QUILVEXCTL_GROUP("net", quilvexctl::kUsage, quilvexctl::runNet);

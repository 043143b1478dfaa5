#pragma once
// The messages between the tunnel provider and the privileged network helper, over the
// helper's Unix stream socket, in the helpers' framing (Framing.h). One connection per tunnel:
//
//   provider  "apply", then pairs of fields: "address" A/LEN, "mtu" N, "route" P/LEN,
//             "exclude" P/LEN, "dns" ADDR, "dnsSearch" DOMAIN,
//             "listenPort" N, "endpointFamily" "4"|"6"
//   helper    "ok", interface name, DNS (which manager took the servers, and which; empty
//             when none were set); the TUN descriptor and the UDP socket ride along with it
//             (SCM_RIGHTS), or "error", one of the error words below, a detail for the log
//   provider  "release" (optional)        helper  "ok", then closes
//
// The settings stay applied while the connection is open; when it closes in any way (release,
// exit, crash, SIGKILL) the helper undoes them. The helper may refuse at accept, before it reads
// anything: then the first and only message is the error.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quilvex::nethelper {

inline constexpr const char* kNetworkHelperLabel = "com.dravenholt.quilvex.network";
inline constexpr const char* kNetworkHelperSocketPath = "/run/quilvex-network.sock";
// A full request with the largest allowed route lists stays below this.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxReplyBytes = 4096;

inline constexpr const char* kApply = "apply";
inline constexpr const char* kRelease = "release";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kError = "error";

// The setting keys of an "apply" request.
inline constexpr const char* kKeyAddress = "address";
inline constexpr const char* kKeyMtu = "mtu";
inline constexpr const char* kKeyRoute = "route";
inline constexpr const char* kKeyExclude = "exclude";
inline constexpr const char* kKeyDns = "dns";
inline constexpr const char* kKeyDnsSearch = "dnsSearch";
inline constexpr const char* kKeyListenPort = "listenPort";
inline constexpr const char* kKeyEndpointFamily = "endpointFamily";

// Error words of an "error" reply (the port's TunnelNetworkError).
inline constexpr const char* kErrorSettings = "settingsRefused";
inline constexpr const char* kErrorNoTun = "noTunDevice";
inline constexpr const char* kErrorNotPermitted = "notPermitted";
inline constexpr const char* kErrorBusy = "busy";

// Blocking framed I/O on a connected stream socket, in the helpers' framing; each call gives
// up after `timeout`. `fds` ride along with the message's first byte (SCM_RIGHTS).
[[nodiscard]] bool sendFrame(int fd, const std::vector<std::string>& fields, const std::vector<int>& fds,
                             std::chrono::milliseconds timeout);

struct Frame {
    std::vector<std::string> fields;
    std::vector<int> fds;  // received descriptors, close-on-exec; the caller owns them
};
// nullopt on timeout, end of stream, a length over `maxBytes` or bytes that are not fields.
std::optional<Frame> receiveFrame(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout);

}  // namespace quilvex::nethelper

/*
 * Talks to the network helper over the socket at socketPath_. apply() turns the settings into
 * fields, sends them as one frame, and reads one reply. The reply carries either two descriptors
 * plus strings, or an error code and message. On success the socket stays in connection_, so the
 * helper holds the settings until release() or the destructor sends a release request and closes
 * the socket.
 */
#include "platform/HelperTunnelNetwork.h"

#include "NetworkHelperProtocol.h"
#include "Framing.h"

#include <unistd.h>

namespace quilvex {

std::vector<std::string> helperRequestFields(const TunnelNetworkSettings& s) {
    // Starts with the request name, followed by a key and a value for each setting; list settings
    // repeat their key. Example: one address, no routes or DNS and no listen port give 7 fields:
    // the name plus the address, MTU and endpoint family pairs.
    std::vector<std::string> fields{nethelper::kApply};
    auto add = [&](const char* key, std::string value) {
        fields.emplace_back(key);
        fields.push_back(std::move(value));
    };
    for (const auto& a : s.addresses) add(nethelper::kKeyAddress, a.text());
    add(nethelper::kKeyMtu, std::to_string(s.mtu));
    for (const auto& r : s.routes) add(nethelper::kKeyRoute, r.network().text());
    for (const auto& r : s.excludedRoutes) add(nethelper::kKeyExclude, r.network().text());
    for (const auto& d : s.dnsServers) add(nethelper::kKeyDns, d.to_string());
    for (const auto& d : s.dnsSearch) add(nethelper::kKeyDnsSearch, d);
    // The listen port is sent only when set; MTU and endpoint family are always sent.
    if (s.listenPort) add(nethelper::kKeyListenPort, std::to_string(*s.listenPort));
    add(nethelper::kKeyEndpointFamily, s.endpointIsV6 ? "6" : "4");
    return fields;
}

HelperTunnelNetwork::HelperTunnelNetwork(std::string socketPath, std::chrono::milliseconds timeout)
    : socketPath_(std::move(socketPath)), timeout_(timeout) {}

HelperTunnelNetwork::~HelperTunnelNetwork() { release(); }

std::variant<TunnelHandles, TunnelNetworkFailure> HelperTunnelNetwork::apply(const TunnelNetworkSettings& settings) {
    // Any earlier tunnel is released first, so at most one connection is held.
    release();
    UniqueFd fd(wire::connectTo(socketPath_).release());
    if (!fd)
        return TunnelNetworkFailure{TunnelNetworkError::notPermitted,
                                    "the network helper does not answer at " + socketPath_};
    // The helper may refuse at once, before reading: its answer is read even when sending failed.
    bool sent = nethelper::sendFrame(fd.get(), helperRequestFields(settings), {}, timeout_);
    auto reply = nethelper::receiveFrame(fd.get(), nethelper::kMaxReplyBytes, timeout_);
    // A frame with no fields counts as no answer.
    if (!reply || reply->fields.empty())
        return TunnelNetworkFailure{TunnelNetworkError::settingsRefused,
                                    sent ? "no answer from the network helper" : "the network helper closed the request"};
    std::vector<UniqueFd> fds;
    // Wrapped at once, so every return below closes any descriptor that is not handed on.
    for (int received : reply->fds) fds.emplace_back(received);
    const auto& f = reply->fields;
    // A helper of an earlier version sends no DNS field.
    if (f[0] == nethelper::kOk && (f.size() == 2 || f.size() == 3) && fds.size() == 2) {
        connection_ = std::move(fd);
        // The third field is optional; when it is absent, an empty string is passed.
        return TunnelHandles{std::move(fds[0]), std::move(fds[1]), f[1], f.size() == 3 ? f[2] : std::string()};
    }
    // An error reply carries a code and a message.
    if (f[0] != nethelper::kError || f.size() != 3)
        return TunnelNetworkFailure{TunnelNetworkError::settingsRefused, "unexpected answer from the network helper"};
    TunnelNetworkError error = TunnelNetworkError::settingsRefused;
    // An unknown code stays settingsRefused.
    if (f[1] == nethelper::kErrorBusy) error = TunnelNetworkError::busy;
    else if (f[1] == nethelper::kErrorNotPermitted) error = TunnelNetworkError::notPermitted;
    else if (f[1] == nethelper::kErrorNoTun) error = TunnelNetworkError::noTunDevice;
    return TunnelNetworkFailure{error, "network helper: " + f[2]};
}

void HelperTunnelNetwork::release() {
    if (!connection_) return;
    // The helper undoes on release and, failing that, when the connection closes below.
    if (nethelper::sendFrame(connection_.get(), {nethelper::kRelease}, {}, std::chrono::seconds(2)))
        (void)nethelper::receiveFrame(connection_.get(), nethelper::kMaxReplyBytes, std::chrono::seconds(10));
    // The connection is closed whether or not the release was answered.
    connection_ = UniqueFd();
}

}  // namespace quilvex

/*
 * Runs the network helper's single-threaded service loop. run polls the listener, the stop
 * descriptor and each connection. accept screens a new peer with refusal before adding it to
 * connections_, readFrom reassembles length-prefixed frames into field lists, and handle acts on
 * them through the shared TunnelSetup. tunnelUp_ and tunnelOwner_ record the one tunnel the server
 * allows, and the Connection that applied it keeps holdsTunnel until it releases it or close
 * undoes it. A refusal is sent as an error frame before the caller closes the connection.
 */
#include "HelperServer.h"

#include "HelperSettings.h"
#include "NetworkHelperProtocol.h"
#include "Framing.h"
#include "NoFollow.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quilvex::nethelper {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds each reply sent to a peer, so a peer that stops reading holds up the loop no longer than
// this.
constexpr std::chrono::milliseconds kReplyTimeout{2000};

}  // namespace

HelperServer::HelperServer(int listener, int stopFd, ServerOptions options, TunnelSetup& setup, Log log)
    : listener_(listener), stopFd_(stopFd), options_(std::move(options)), setup_(setup), log_(std::move(log)) {}

// The send result is ignored: the caller closes or keeps the connection whether or not the refusal
// arrived.
void HelperServer::refuse(int fd, const char* word, const std::string& detail) {
    if (log_) log_("refused: " + detail);
    (void)sendFrame(fd, {kError, word, detail}, {}, kReplyTimeout);
}

std::optional<std::string> HelperServer::refusal(const privileged::Peer& peer, const char*& word) const {
    // The word defaults to not-permitted, and only the tunnel-up case changes it to busy. The
    // provider's identity is read again on each call, so a reinstalled provider is judged by its
    // current file.
    word = kErrorNotPermitted;
    if (peer.uid == 0) return std::string("the provider runs as a user, never as root");
    if (tunnelUp_) {
        word = kErrorBusy;
        return peer.uid == tunnelOwner_ ? std::string("a tunnel is already up")
                                        : std::string("another user's tunnel is up");
    }
    auto expected = privileged::identityOfFile(options_.providerExecutable.c_str());
    if (!expected) return "the provider program is not installed at " + options_.providerExecutable;
    // The process's own uids must be the connecting user's too (a set-id program is not the provider).
    auto actual = peer.process.executable();
    if (!actual || !(*actual == *expected) || peer.process.uid() != peer.uid)
        return "pid " + std::to_string(peer.process.pid) + " is not the bundle's tunnel provider";
    return std::nullopt;
}

void HelperServer::accept() {
    // Non-blocking, so readFrom can drain with recv until EAGAIN without stalling the loop;
    // close-on-exec keeps the socket out of spawned programs.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The limit is checked before credentials, so a full server answers busy even to peers it
    // would refuse anyway.
    if (connections_.size() >= options_.maxConnections) {
        refuse(fd, kErrorBusy, "too many connections");
        ::close(fd);
        return;
    }
    auto peer = privileged::peerOf(fd);
    if (!peer) {
        refuse(fd, kErrorNotPermitted, "no peer credentials");
        ::close(fd);
        return;
    }
    const char* word = nullptr;
    if (auto why = refusal(*peer, word)) {
        refuse(fd, word, *why);
        ::close(fd);
        return;
    }
    // The request deadline starts at accept; a connection with no complete request by then is
    // refused in run.
    connections_.push_back({fd, std::move(*peer), {}, Clock::now() + options_.requestTimeout, false});
}

bool HelperServer::readFrom(Connection& c) {
    char buf[16384];
    for (;;) {
        // Reads until the socket is empty, since poll reported readiness only once; several frames
        // may come in one read, or one frame across several.
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;
        if (n <= 0) return true;  // closed or broken
        c.buffer.append(buf, static_cast<std::size_t>(n));
        while (c.buffer.size() >= wire::kLengthBytes) {
            std::size_t length = wire::lengthAt(c.buffer);
            // The declared length is checked before the payload is awaited, so a peer cannot make
            // the buffer grow past the limit.
            if (length > kMaxRequestBytes) {
                refuse(c.fd, kErrorSettings, "request of " + std::to_string(length) + " bytes is over the limit");
                return true;
            }
            // The frame is incomplete: the bytes are kept until more arrive.
            if (c.buffer.size() < wire::kLengthBytes + length) break;
            std::string payload = c.buffer.substr(wire::kLengthBytes, length);
            c.buffer.erase(0, wire::kLengthBytes + length);
            auto fields = wire::decodeFields(payload);
            if (!fields || fields->empty()) {
                refuse(c.fd, kErrorSettings, "malformed request");
                return true;
            }
            // After a successful apply, handle returns false and the loop goes on, so a further
            // frame on this connection is handled as one from a tunnel holder, where only a
            // release is accepted.
            if (handle(c, *fields)) return true;
        }
    }
}

bool HelperServer::handle(Connection& c, const std::vector<std::string>& fields) {
    // A release from a connection that holds no tunnel falls through to the checks below and is
    // refused as unexpected.
    if (fields[0] == kRelease && c.holdsTunnel) {
        setup_.undo();
        tunnelUp_ = false;
        c.holdsTunnel = false;
        if (log_) log_("tunnel released");
        (void)sendFrame(c.fd, {kOk}, {}, kReplyTimeout);
        return true;
    }
    if (fields[0] != kApply || c.holdsTunnel) {
        refuse(c.fd, kErrorSettings, "unexpected request " + privileged::printable(fields[0], 32));
        return true;
    }
    if (tunnelUp_) {
        refuse(c.fd, kErrorBusy, "a tunnel is already up");
        return true;
    }
    auto parsed = parseSettings({fields.begin() + 1, fields.end()});
    if (auto* why = std::get_if<std::string>(&parsed)) {
        refuse(c.fd, kErrorSettings, *why);
        return true;
    }
    auto result = setup_.apply(std::get<HelperSettings>(parsed), c.peer.uid);
    if (auto* failure = std::get_if<SetupFailure>(&result)) {
        refuse(c.fd, failure->error, failure->detail);
        return true;
    }
    auto applied = std::get<AppliedTunnel>(result);
    // The interface name and DNS text travel with the two descriptors; the helper closes its own
    // descriptors whether or not the send worked.
    bool sent = sendFrame(c.fd, {kOk, applied.interfaceName, applied.dns}, {applied.tun, applied.udp}, kReplyTimeout);
    ::close(applied.tun);
    ::close(applied.udp);
    // A failed send means the provider never got the tunnel, so the settings are undone and the
    // server stays free for another apply.
    if (!sent) {
        setup_.undo();
        if (log_) log_("the provider went away before it had the tunnel");
        return true;
    }
    tunnelUp_ = true;
    tunnelOwner_ = c.peer.uid;
    c.holdsTunnel = true;
    if (log_) log_("tunnel up for uid " + std::to_string(c.peer.uid) + " pid " + std::to_string(c.peer.process.pid));
    if (log_ && !applied.dns.empty()) log_("DNS: " + applied.dns);
    // Returning false keeps the connection open: it now holds the tunnel and is exempt from the
    // deadline.
    return false;
}

// The tunnel is undone when this connection held it, so a provider whose connection ends leaves no
// settings behind. Erasing from a std::list invalidates only this iterator, which run relies on.
void HelperServer::close(Iter it) {
    if (it->holdsTunnel) {
        setup_.undo();
        tunnelUp_ = false;
        if (log_) log_("the provider's connection closed: tunnel settings undone");
    }
    ::close(it->fd);
    connections_.erase(it);
}

void HelperServer::run() {
    for (;;) {
        // The vector is rebuilt each pass: index 0 is the listener, 1 the stop descriptor, then
        // one entry per connection in list order. A stopFd of -1 is ignored by poll and never sets
        // revents.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        auto now = Clock::now();
        int timeout = -1;
        for (auto& c : connections_) {
            fds.push_back({c.fd, POLLIN, 0});
            if (!c.holdsTunnel) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
                int ms = static_cast<int>(std::max<long long>(0, left));
                // The timeout is the nearest deadline of connections not holding a tunnel: with
                // 300 ms and 1200 ms left it is 300, one past due makes it 0, and with none it
                // stays -1, so poll waits without limit.
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        int r = ::poll(fds.data(), fds.size(), timeout);
        // An interrupted poll just starts another pass.
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        now = Clock::now();
        std::size_t i = 2;
        for (auto it = connections_.begin(); it != connections_.end(); ++i) {
            // next is taken before close may erase it, and i advances with the iterator so fds[i]
            // stays the entry built for this connection.
            auto next = std::next(it);
            bool done = false;
            if (fds[i].revents) done = readFrom(*it);
            if (!done && !it->holdsTunnel && now >= it->deadline) {
                refuse(it->fd, kErrorSettings, "no complete request in time");
                done = true;
            }
            if (done) close(it);
            it = next;
        }
        // accept runs after the pass over connections, so a connection appended now is never
        // looked up in fds before the vector is rebuilt. A listener event without POLLIN ends the
        // loop.
        if (fds[0].revents & POLLIN) accept();
        else if (fds[0].revents) break;
    }
    while (!connections_.empty()) close(connections_.begin());
}

}  // namespace quilvex::nethelper

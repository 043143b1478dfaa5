// Transport packets both ways, allowed-IPs checks, the keypair rotation and the timers.
#include "tunnel-data/TunnelEngineImpl.h"

#include <algorithm>
#include <cstring>

namespace quilvex::tunnel {
namespace {

using wire::getU32;
using wire::getU64;
using wire::putU32;
using wire::putU64;

// The address at `offset` of an IP packet's header (source: true) and its real length, or
// nothing when the bytes are not an IPv4 or IPv6 packet that fits.
struct IpView {
    const std::uint8_t* address = nullptr;
    bool v6 = false;
    std::size_t length = 0;
};
bool parseIp(std::span<const std::uint8_t> p, bool source, IpView& v) {
    if (p.empty()) return false;
    const int version = p[0] >> 4;
    if (version == 4 && p.size() >= 20) {
        v.length = std::size_t(p[2]) << 8 | p[3];
        v.address = p.data() + (source ? 12 : 16);
        v.v6 = false;
        return v.length >= 20 && v.length <= p.size();
    }
    if (version == 6 && p.size() >= 40) {
        v.length = 40 + (std::size_t(p[4]) << 8 | p[5]);
        v.address = p.data() + (source ? 8 : 24);
        v.v6 = true;
        return v.length <= p.size();
    }
    return false;
}

bool expired(const Keypair& kp, SteadyTime now) {
    return now - kp.created >= timing::kRejectAfterTime;
}

}  // namespace

void TunnelEngineImpl::handleDatagram(std::span<std::uint8_t> datagram, const Endpoint& from, SteadyTime now,
                                      TunnelSink& out) {
    // Type and three reserved zero bytes; each type has one size (transport: a range). Chosen:
    // non-zero reserved bytes make a message malformed, so it is dropped unread.
    if (datagram.size() < 4 || datagram[1] || datagram[2] || datagram[3]) return;
    switch (datagram[0]) {
    case 1:
        if (datagram.size() == wire::kInitiationSize) handleInitiation(datagram, from, now, out);
        break;
    case 2:
        if (datagram.size() == wire::kResponseSize) handleResponse(datagram, from, now, out);
        break;
    case 3:
        if (datagram.size() == wire::kCookieReplySize) handleCookieReply(datagram, now);
        break;
    case 4:
        if (datagram.size() >= wire::kMinTransportSize && datagram.size() <= kMaxDatagramSize)
            handleTransport(datagram, from, now, out);
        break;
    default:
        break;
    }
}

void TunnelEngineImpl::handleTransport(std::span<std::uint8_t> msg, const Endpoint& from, SteadyTime now,
                                       TunnelSink& out) {
    auto entry = indices_.find(getU32(msg.data() + 4));
    if (entry == indices_.end() || !entry->second.keypair) return;
    Peer& peer = *entry->second.peer;
    Keypair& kp = *entry->second.keypair;
    const std::uint64_t counter = getU64(msg.data() + 8);
    if (expired(kp, now) || counter >= timing::kRejectAfterMessages || !kp.replay.wouldAccept(counter)) return;
    std::uint8_t* plain = msg.data() + wire::kTransportHeader;
    if (!kp.receive.open(plain, counter, msg.subspan(wire::kTransportHeader))) return;
    if (!kp.replay.accept(counter)) return;

    // Authenticated from here on.
    peer.endpoint = from;  // roaming
    peer.bytesReceived += msg.size();
    peer.newHandshakeAt.reset();
    if (&kp == peer.next.get()) {
        // The initiator's first packet under the new keypair confirms it. Only the initiator of
        // the current keypair rekeys it on age; when our own initiation crossed the peer's and
        // completed after we answered theirs, our keypair stays current, so that whichever
        // keypair a side sends on, that side made it and rekeys it in time. (Both sides can
        // never find the other's completed last: each answer follows the initiation it answers.)
        dropKeypair(peer.previous);
        if (peer.current && peer.current->initiator && peer.current->created >= kp.created) {
            peer.previous = std::move(peer.next);
        } else {
            peer.previous = std::move(peer.current);
            peer.current = std::move(peer.next);
        }
        peer.confirmWaitAt.reset();
        flushQueue(peer, now, out);
    }
    if (kp.initiator && &kp == peer.current.get() &&
        now - kp.created >= timing::kRejectAfterTime - timing::kKeepaliveTimeout - timing::kRekeyTimeout)
        startHandshake(peer, now, out);

    const std::size_t plainSize = msg.size() - wire::kMinTransportSize;
    if (plainSize == 0) return;  // keepalive
    IpView ip;
    if (!parseIp({plain, plainSize}, true, ip)) return;
    // The inner source must be one of the sender's allowed IPs.
    const int owner = allowedIps_.lookup(ip.address, ip.v6);
    if (owner < 0 || peers_[static_cast<std::size_t>(owner)].get() != &peer) return;
    if (!peer.keepaliveAt) peer.keepaliveAt = now + timing::kKeepaliveTimeout;
    out.writePacket({plain, ip.length});
}

void TunnelEngineImpl::handlePacket(std::span<const std::uint8_t> packet, SteadyTime now, TunnelSink& out) {
    IpView ip;
    if (packet.size() > 65535 || !parseIp(packet, false, ip)) return;
    const int owner = allowedIps_.lookup(ip.address, ip.v6);
    if (owner < 0) return;
    sendOrQueue(*peers_[static_cast<std::size_t>(owner)], packet, now, out);
}

Keypair* TunnelEngineImpl::usableCurrent(Peer& peer, SteadyTime now) const {
    Keypair* kp = peer.current.get();
    if (!kp || expired(*kp, now) || kp->sendCounter >= timing::kRejectAfterMessages) return nullptr;
    return kp;
}

void TunnelEngineImpl::sendOrQueue(Peer& peer, std::span<const std::uint8_t> packet, SteadyTime now,
                                   TunnelSink& out) {
    if (Keypair* kp = usableCurrent(peer, now); kp && peer.endpoint) {
        encryptAndSend(peer, *kp, packet, now, out);
        return;
    }
    if (peer.queue.size() >= timing::kMaxQueuedPackets) peer.queue.pop_front();
    peer.queue.emplace_back(packet.begin(), packet.end());
    // A responder's fresh keypair is about to be confirmed: wait for that rather than race it
    // with a handshake of our own; start one only if it stays unconfirmed for Rekey-Timeout.
    if (peer.next && now - peer.next->created < timing::kRekeyTimeout) {
        peer.confirmWaitAt = peer.next->created + timing::kRekeyTimeout;
        return;
    }
    startHandshake(peer, now, out);
}

void TunnelEngineImpl::encryptAndSend(Peer& peer, Keypair& kp, std::span<const std::uint8_t> packet,
                                      SteadyTime now, TunnelSink& out) {
    // Padding to a multiple of 16 hides exact sizes; it never makes a packet exceed the MTU.
    std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
    if (padded > mtu_) padded = std::max<std::size_t>(packet.size(), mtu_);
    const std::size_t size = wire::kMinTransportSize + padded;
    const auto room = out.datagramBuffer(size);
    std::uint8_t* d = room.size() >= size ? room.data() : sendBuffer_.data();
    d[0] = 4;
    d[1] = d[2] = d[3] = 0;
    putU32(d + 4, kp.remoteIndex);
    putU64(d + 8, kp.sendCounter);
    // Encrypted straight from where the packet is into the datagram, padding included.
    if (!kp.send.seal(d + wire::kTransportHeader, kp.sendCounter, packet, padded - packet.size())) return;
    ++kp.sendCounter;
    out.sendDatagram(*peer.endpoint, {d, size});
    peer.bytesSent += size;
    peer.keepaliveAt.reset();
    if (!packet.empty() && !peer.newHandshakeAt)
        peer.newHandshakeAt = now + timing::kKeepaliveTimeout + timing::kRekeyTimeout;
    if (peer.persistentKeepalive) peer.persistentAt = now + std::chrono::seconds(peer.persistentKeepalive);
    // Every send counts, keepalives too: a peer that only keeps the path open must still
    // replace its keypair before Reject-After-Time. The datagram is out, so the buffer is free.
    if (kp.initiator && (now - kp.created >= timing::kRekeyAfterTime || kp.sendCounter >= timing::kRekeyAfterMessages))
        startHandshake(peer, now, out);
}

void TunnelEngineImpl::flushQueue(Peer& peer, SteadyTime now, TunnelSink& out) {
    while (!peer.queue.empty()) {
        Keypair* kp = usableCurrent(peer, now);
        if (!kp || !peer.endpoint) return;
        encryptAndSend(peer, *kp, peer.queue.front(), now, out);
        peer.queue.pop_front();
    }
}

void TunnelEngineImpl::sendKeepalive(Peer& peer, SteadyTime now, TunnelSink& out) {
    if (Keypair* kp = usableCurrent(peer, now); kp && peer.endpoint) encryptAndSend(peer, *kp, {}, now, out);
}

void TunnelEngineImpl::handleTimers(SteadyTime now, TunnelSink& out) {
    for (auto& p : peers_) runPeerTimers(*p, now, out);
}

void TunnelEngineImpl::runPeerTimers(Peer& peer, SteadyTime now, TunnelSink& out) {
    auto due = [now](std::optional<SteadyTime>& t) {
        if (!t || *t > now) return false;
        t.reset();
        return true;
    };
    if (due(peer.eraseAt)) {
        // Silence for 3 × Reject-After-Time: nothing of this peer's sessions is kept.
        eraseKeys(peer);
        peer.persistentAt.reset();
        return;
    }
    if (due(peer.retransmitAt) && peer.initiation.active) {
        if (now - peer.initiation.firstAttempt >= timing::kRekeyAttemptTime) {
            dropInitiation(peer);
            peer.queue.clear();
        } else {
            sendInitiation(peer, now, out);
        }
    }
    if (due(peer.keepaliveAt)) sendKeepalive(peer, now, out);
    if (due(peer.newHandshakeAt)) startHandshake(peer, now, out);
    if (due(peer.confirmWaitAt) && !peer.queue.empty()) startHandshake(peer, now, out);
    if (due(peer.persistentAt)) {
        if (usableCurrent(peer, now))
            sendKeepalive(peer, now, out);
        else
            startHandshake(peer, now, out);
    }
}

}  // namespace quilvex::tunnel

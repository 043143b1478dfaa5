// Handshake messages: initiations and responses in both roles, mac1/mac2 and cookie replies.
#include "tunnel-data/TunnelEngineImpl.h"

#include <cstring>

namespace quilvex::tunnel {
namespace {

using wire::getU32;
using wire::putU32;

// Offsets of mac1 and mac2: the last 32 bytes of a handshake message.
std::size_t mac1Offset(std::size_t size) { return size - 32; }
std::size_t mac2Offset(std::size_t size) { return size - 16; }

// The cookie's input: address bytes then the port, big-endian. Our own choice of encoding.
std::size_t sourceBytes(std::uint8_t out[18], const Endpoint& from) {
    std::size_t n = 0;
    const auto a = from.address();
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), 4);
        n = 4;
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), 16);
        n = 16;
    }
    out[n] = static_cast<std::uint8_t>(from.port() >> 8);
    out[n + 1] = static_cast<std::uint8_t>(from.port());
    return n + 2;
}

}  // namespace

bool TunnelEngineImpl::passesMacs(std::span<const std::uint8_t> msg, const Endpoint& from, SteadyTime now,
                                  TunnelSink& out) {
    const std::size_t m1 = mac1Offset(msg.size()), m2 = mac2Offset(msg.size());
    std::uint8_t expected[16];
    crypto::mac(expected, ownMac1Key_, msg.first(m1));
    if (!crypto::equal({expected, 16}, msg.subspan(m1, 16))) return false;
    // A source past its share is dropped before any costly step, a cookie reply included, and
    // does not count as load: its flood must not send the other initiators through cookies.
    if (!limiter_.allow(from.address(), now)) return false;

    // Load is the count of handshake messages with a valid mac1, within their sources' shares,
    // in the current second.
    if (now - loadWindowStart_ >= std::chrono::seconds(1)) {
        loadWindowStart_ = now;
        loadCount_ = 0;
    }
    ++loadCount_;
    if (!forcedLoad_ && loadCount_ <= loadThreshold_) return true;

    // Chosen: only the current secret counts; a cookie made under the previous one costs the
    // initiator one more round trip at most, every 120 s.
    if (!cookieSecretMade_ || now - *cookieSecretMade_ >= timing::kCookieSecretLifetime) {
        random_.fill(cookieSecret_);
        cookieSecretMade_ = now;
    }
    std::uint8_t source[18], cookie[16];
    crypto::mac(cookie, cookieSecret_, {source, sourceBytes(source, from)});
    crypto::mac(expected, {cookie, 16}, msg.first(m2));
    if (crypto::equal({expected, 16}, msg.subspan(m2, 16))) {
        crypto::wipe(cookie);
        return true;
    }

    // Under load without a valid mac2: answer with a cookie instead of doing the DH work.
    std::uint8_t reply[wire::kCookieReplySize] = {3, 0, 0, 0};
    std::memcpy(reply + 4, msg.data() + 4, 4);  // the message's sender index
    random_.fill({reply + 8, 24});
    const bool sealed = crypto::xaeadSeal(reply + 32, ownCookieKey_, reply + 8, {cookie, 16}, msg.subspan(m1, 16));
    crypto::wipe(cookie);
    if (sealed) out.sendDatagram(from, reply);
    return false;
}

void TunnelEngineImpl::writeMacs(Peer& peer, std::uint8_t* msg, std::size_t size, SteadyTime now) {
    const std::size_t m1 = mac1Offset(size), m2 = mac2Offset(size);
    crypto::mac(msg + m1, peer.mac1Key, {msg, m1});
    std::memcpy(peer.lastSentMac1, msg + m1, 16);
    if (peer.cookieReceived && now - *peer.cookieReceived < timing::kCookieLifetime)
        crypto::mac(msg + m2, {peer.cookie, 16}, {msg, m2});
    else
        std::memset(msg + m2, 0, 16);
}

std::unique_ptr<Keypair> TunnelEngineImpl::makeKeypair(const Key& sendKey, const Key& receiveKey,
                                                       std::uint32_t localIndex, std::uint32_t remoteIndex,
                                                       bool initiator, SteadyTime now) {
    auto kp = std::make_unique<Keypair>();
    if (!kp->send.init(sendKey, true) || !kp->receive.init(receiveKey, false)) return nullptr;
    kp->localIndex = localIndex;
    kp->remoteIndex = remoteIndex;
    kp->initiator = initiator;
    kp->created = now;
    return kp;
}

void TunnelEngineImpl::handleInitiation(std::span<std::uint8_t> msg, const Endpoint& from, SteadyTime now,
                                        TunnelSink& out) {
    if (!passesMacs(msg, from, now, out)) return;
    handshake::ChainState state = handshake::protocolStart();
    Key remoteEphemeral, remoteStatic;
    if (!handshake::readInitiationStatic(state, staticKey_, msg.data() + 8, remoteEphemeral, remoteStatic)) {
        state.wipe();
        return;
    }
    auto found = peersByKey_.find(remoteStatic);
    if (found == peersByKey_.end()) {
        state.wipe();
        return;
    }
    Peer& peer = *found->second;
    std::uint8_t timestamp[12];
    if (!handshake::readInitiationPayload(state, peer.staticStatic, msg.subspan(88, 12 + crypto::kTagSize),
                                          timestamp) ||
        std::memcmp(timestamp, peer.latestTimestamp, 12) <= 0) {  // big-endian: byte order is time order
        state.wipe();
        return;
    }

    crypto::X25519Key ephemeral;
    Key ephemeralPrivate;
    random_.fill(ephemeralPrivate);
    crypto::clamp(ephemeralPrivate);
    const bool keyOk = ephemeral.set(ephemeralPrivate);
    crypto::wipe(ephemeralPrivate);
    std::uint8_t* reply = sendBuffer_.data();
    std::memset(reply, 0, wire::kResponseSize);
    reply[0] = 2;
    const std::uint32_t localIndex = newIndex();
    putU32(reply + 4, localIndex);
    std::memcpy(reply + 8, msg.data() + 4, 4);
    if (!keyOk || !handshake::writeResponse(state, ephemeral, remoteEphemeral, remoteStatic, peer.presharedKey, {},
                                            reply + 12)) {
        state.wipe();
        return;
    }
    Key sendKey, receiveKey;
    handshake::split(state, receiveKey, sendKey);
    auto kp = makeKeypair(sendKey, receiveKey, localIndex, getU32(msg.data() + 4), false, now);
    crypto::wipe(sendKey);
    crypto::wipe(receiveKey);
    if (!kp) return;

    std::memcpy(peer.latestTimestamp, timestamp, 12);
    // The new keypair waits as "next" until the initiator's first transport packet confirms it.
    dropKeypair(peer.next);
    indices_[localIndex] = {&peer, kp.get()};
    peer.next = std::move(kp);
    peer.endpoint = from;  // an authenticated initiation roams too
    // Chosen: the silence that erases keys counts from the latest keypair; any traffic rekeys
    // within Reject-After-Time, so 540 s without a new keypair means 360 s without traffic.
    peer.lastHandshake = now;
    peer.eraseAt = now + 3 * timing::kRejectAfterTime;
    writeMacs(peer, reply, wire::kResponseSize, now);
    out.sendDatagram(from, {reply, wire::kResponseSize});
}

void TunnelEngineImpl::handleResponse(std::span<std::uint8_t> msg, const Endpoint& from, SteadyTime now,
                                      TunnelSink& out) {
    if (!passesMacs(msg, from, now, out)) return;
    auto entry = indices_.find(getU32(msg.data() + 8));
    if (entry == indices_.end() || entry->second.keypair) return;
    Peer& peer = *entry->second.peer;
    PendingInitiation& hs = peer.initiation;
    if (!hs.active) return;
    handshake::ChainState state = hs.state;
    std::uint8_t empty[1];
    if (!handshake::readResponse(state, hs.ephemeral, staticKey_, peer.presharedKey, msg.subspan(12, 48), empty)) {
        state.wipe();
        return;
    }
    Key sendKey, receiveKey;
    handshake::split(state, sendKey, receiveKey);
    const std::uint32_t localIndex = hs.localIndex;
    auto kp = makeKeypair(sendKey, receiveKey, localIndex, getU32(msg.data() + 4), true, now);
    crypto::wipe(sendKey);
    crypto::wipe(receiveKey);
    if (!kp) return;

    // The handshake's index now names the keypair; the ephemeral key and state are erased.
    hs.clear();
    peer.retransmitAt.reset();
    dropKeypair(peer.previous);
    peer.previous = std::move(peer.current);
    indices_[localIndex] = {&peer, kp.get()};
    // Chosen: an unconfirmed "next" of our own responder role stays; the peer may still confirm it.
    peer.current = std::move(kp);
    peer.endpoint = from;
    peer.lastHandshake = now;
    peer.eraseAt = now + 3 * timing::kRejectAfterTime;
    // Confirm the keypair at once: the queue if there is one, else a keepalive.
    if (peer.queue.empty())
        sendKeepalive(peer, now, out);
    else
        flushQueue(peer, now, out);
}

void TunnelEngineImpl::handleCookieReply(std::span<const std::uint8_t> msg, SteadyTime now) {
    auto entry = indices_.find(getU32(msg.data() + 4));
    if (entry == indices_.end()) return;
    Peer& peer = *entry->second.peer;
    std::uint8_t cookie[16];
    if (!crypto::xaeadOpen(cookie, peer.cookieKey, msg.data() + 8, msg.subspan(32, 32), {peer.lastSentMac1, 16}))
        return;
    std::memcpy(peer.cookie, cookie, 16);
    crypto::wipe(cookie);
    peer.cookieReceived = now;
}

void TunnelEngineImpl::startHandshake(Peer& peer, SteadyTime now, TunnelSink& out) {
    // One attempt at a time; its own timer resends the initiation.
    if (peer.initiation.active || !peer.endpoint) return;
    peer.initiation.firstAttempt = now;
    sendInitiation(peer, now, out);
}

void TunnelEngineImpl::sendInitiation(Peer& peer, SteadyTime now, TunnelSink& out) {
    PendingInitiation& hs = peer.initiation;
    // At most one initiation per Rekey-Timeout, whatever asks for it.
    if (hs.active && now - hs.lastSent < timing::kRekeyTimeout) return;
    const SteadyTime attemptStart = hs.active ? hs.firstAttempt : now;
    dropInitiation(peer);
    hs.firstAttempt = attemptStart;

    Key ephemeralPrivate;
    random_.fill(ephemeralPrivate);
    crypto::clamp(ephemeralPrivate);
    const bool keyOk = hs.ephemeral.set(ephemeralPrivate);

    // Time stamps count on the steady clock from the wall time at start: never repeated, even
    // if the system clock is stepped back while the tunnel runs.
    const auto sinceStart = std::chrono::duration_cast<std::chrono::nanoseconds>(now - steadyStart_);
    const auto wallNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wallStart_.time_since_epoch());
    std::uint8_t timestamp[12];
    crypto::tai64n(timestamp, (wallNanos + sinceStart).count());

    std::uint8_t* msg = sendBuffer_.data();
    std::memset(msg, 0, wire::kInitiationSize);
    msg[0] = 1;
    hs.localIndex = newIndex();
    putU32(msg + 4, hs.localIndex);
    hs.state = handshake::protocolStart();
    if (!keyOk || !handshake::writeInitiation(hs.state, staticKey_, peer.publicKey, peer.staticStatic, hs.ephemeral,
                                              timestamp, msg + 8)) {
        crypto::wipe(ephemeralPrivate);
        hs.clear();
        return;
    }
    if (keyLog_) {
        Key staticPrivate{};
        if (staticKey_.privateKey(staticPrivate))
            keyLog_({staticPrivate, peer.publicKey, ephemeralPrivate, peer.presharedKey});
        crypto::wipe(staticPrivate);
    }
    crypto::wipe(ephemeralPrivate);
    hs.active = true;
    hs.lastSent = now;
    indices_[hs.localIndex] = {&peer, nullptr};
    writeMacs(peer, msg, wire::kInitiationSize, now);
    out.sendDatagram(*peer.endpoint, {msg, wire::kInitiationSize});

    std::uint8_t jitterBytes[4];
    random_.fill(jitterBytes);
    const auto jitter = std::chrono::milliseconds(getU32(jitterBytes) % (timing::kMaxJitterMs + 1));
    peer.retransmitAt = now + timing::kRekeyTimeout + jitter;
}

}  // namespace quilvex::tunnel

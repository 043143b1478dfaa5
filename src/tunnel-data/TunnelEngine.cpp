// Building the engine from its configuration, its figures, and the production random source.
#include "tunnel-data/TunnelEngineImpl.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace quilvex::tunnel {
namespace {
// Each label is hashed ahead of a public key: with our own key it gives the keys that check mac1
// and seal cookie replies for what we receive, and with a peer's key the ones for what we send to
// that peer.
constexpr std::uint8_t kLabelMac1[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
constexpr std::uint8_t kLabelCookie[8] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
}  // namespace

void OpenSslRandom::fill(std::span<std::uint8_t> out) {
    // A failed RAND_bytes ends the process instead of returning, so callers never see a partly
    // filled buffer.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("RAND_bytes failed: no key can be made safely\n", stderr);
        std::abort();
    }
}

TunnelEngine::Created TunnelEngine::create(EngineConfig config, RandomSource& random, SteadyTime now,
                                           WallTime wallNow) {
    auto engine = std::make_unique<TunnelEngineImpl>(random, now, wallNow);
    // An empty string means success; on any error the half-built engine is destroyed here, and its
    // destructor wipes what was already set up.
    std::string error = engine->configure(std::move(config));
    if (!error.empty()) return {nullptr, std::move(error)};
    return {std::move(engine), {}};
}

TunnelEngineImpl::TunnelEngineImpl(RandomSource& random, SteadyTime now, WallTime wallNow)
    : random_(random), steadyStart_(now), wallStart_(wallNow), sendBuffer_(kMaxDatagramSize), limiter_(random) {}

TunnelEngineImpl::~TunnelEngineImpl() {
    crypto::wipe(cookieSecret_);
    // Runs each peer's erasure so every keypair and initiation leaves `indices_`; the peers' own
    // destructors wipe their remaining keys.
    for (auto& p : peers_) eraseKeys(*p);
}

// Returns the first problem found. The static key is set first because every peer check and
// derived key needs its public key.
std::string TunnelEngineImpl::configure(EngineConfig config) {
    // The static key's one copy lives in a locked page of its own; the configuration's copies
    // are wiped as `config` goes.
    Key priv{};
    std::memcpy(priv.data(), config.privateKey.rawValue().data(), 32);
    const bool ok = staticKey_.setLocked(priv);
    crypto::wipe(priv);
    // A private key that yields an all-zero public key is rejected along with one the locked page
    // refuses.
    if (!ok || crypto::isZero(staticKey_.publicKey())) return "the private key is not a usable X25519 key";
    crypto::hash(ownMac1Key_, {kLabelMac1, staticKey_.publicKey()});
    crypto::hash(ownCookieKey_, {kLabelCookie, staticKey_.publicKey()});
    listenPort_ = config.listenPort;
    mtu_ = config.mtu;
    loadThreshold_ = config.handshakeLoadThreshold;

    for (const PeerConfig& pc : config.peers) {
        auto peer = std::make_unique<Peer>();
        std::memcpy(peer->publicKey.data(), pc.publicKey.rawValue().data(), 32);
        if (pc.presharedKey) std::memcpy(peer->presharedKey.data(), pc.presharedKey->rawValue().data(), 32);
        // Both duplicate checks run before the peer is recorded, so a repeated key is caught on
        // its second occurrence.
        if (crypto::equal(peer->publicKey, staticKey_.publicKey())) return "a peer has the interface's own key";
        if (peersByKey_.count(peer->publicKey)) return "two peers have the same public key";
        // A peer key whose DH with ours is zero (a low-order point) could never authenticate.
        if (!staticKey_.dh(peer->staticStatic, peer->publicKey)) return "a peer's public key is not usable";
        crypto::hash(peer->mac1Key, {kLabelMac1, peer->publicKey});
        crypto::hash(peer->cookieKey, {kLabelCookie, peer->publicKey});
        peer->endpoint = pc.endpoint;
        peer->persistentKeepalive = pc.persistentKeepalive.value_or(0);
        // The peer's number is its position in `peers_` (push_back comes after), which is also its
        // position in `EngineConfig::peers`; allowed-IPs lookups return this number and transport
        // indexes `peers_` with it.
        const int number = static_cast<int>(peers_.size());
        for (const IpPrefix& prefix : pc.allowedIps) allowedIps_.insert(prefix, number);
        peersByKey_[peer->publicKey] = peer.get();
        peers_.push_back(std::move(peer));
    }
    // Indices of a handshake and three keypairs per peer, reserved so no packet rehashes.
    indices_.reserve(peers_.size() * 4 + 4);
    return {};
}

std::vector<PeerStats> TunnelEngineImpl::stats() const {
    std::vector<PeerStats> result;
    for (const auto& p : peers_) {
        std::optional<WallTime> wall;
        if (p->lastHandshake)
            wall = wallStart_ + std::chrono::duration_cast<WallTime::duration>(*p->lastHandshake - steadyStart_);
        const int keypairs = (p->previous ? 1 : 0) + (p->current ? 1 : 0) + (p->next ? 1 : 0);
        PeerStats s{PublicKey(p->publicKey), p->lastHandshake, wall, p->bytesSent, p->bytesReceived, p->endpoint,
                    keypairs};
        result.push_back(std::move(s));
    }
    return result;
}

void TunnelEngineImpl::initiateHandshake(std::size_t peerIndex, SteadyTime now, TunnelSink& out) {
    // An out-of-range index is ignored without an error.
    if (peerIndex < peers_.size()) startHandshake(*peers_[peerIndex], now, out);
}

// Draws until a value is not already in `indices_`; it does not reserve the value, so the caller
// must insert it before the next draw.
std::uint32_t TunnelEngineImpl::newIndex() {
    for (;;) {
        const std::uint32_t i = random_.nextU32();
        if (!indices_.count(i)) return i;
    }
}

void TunnelEngineImpl::dropKeypair(std::unique_ptr<Keypair>& slot) {
    if (!slot) return;
    // Removing the index makes later transport datagrams naming it miss in `handleTransport` and
    // get dropped.
    indices_.erase(slot->localIndex);
    slot.reset();  // the AEAD contexts cleanse their keys as they are freed
}

void TunnelEngineImpl::dropInitiation(Peer& peer) {
    if (peer.initiation.active) indices_.erase(peer.initiation.localIndex);
    peer.initiation.clear();
}

// The latest timestamp, endpoint, byte counts and last handshake survive, so replayed initiations
// stay rejected after erasure.
void TunnelEngineImpl::eraseKeys(Peer& peer) {
    dropKeypair(peer.previous);
    dropKeypair(peer.current);
    dropKeypair(peer.next);
    dropInitiation(peer);
    crypto::wipe(peer.cookie);
    peer.cookieReceived.reset();
    peer.queue.clear();
    peer.retransmitAt.reset();
    peer.keepaliveAt.reset();
    peer.newHandshakeAt.reset();
    peer.confirmWaitAt.reset();
    peer.eraseAt.reset();
}

// Scans every armed timer of every peer and keeps the earliest; none when no peer has one armed.
std::optional<SteadyTime> TunnelEngineImpl::nextDeadline() const {
    std::optional<SteadyTime> next;
    auto consider = [&](const std::optional<SteadyTime>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& p : peers_) {
        consider(p->retransmitAt);
        consider(p->keepaliveAt);
        consider(p->newHandshakeAt);
        consider(p->persistentAt);
        consider(p->confirmWaitAt);
        consider(p->eraseAt);
    }
    return next;
}

}  // namespace quilvex::tunnel

#pragma once
// The engine's per-peer state: keys derived from the configuration, the handshake in flight,
// the three keypairs, the queue of packets waiting for keys and the timers. Plain data; the
// engine (TunnelEngineImpl) holds the rules.
#include "tunnel-data/TunnelEngine.h"
#include "tunnel-data/crypto/Primitives.h"
#include "tunnel-data/handshake/Handshake.h"
#include "tunnel-data/transport/ReplayWindow.h"

#include <deque>

namespace quilvex::tunnel {

using crypto::Key;

// One direction pair of transport keys, made by one handshake.
struct Keypair {
    crypto::AeadContext send;
    crypto::AeadContext receive;
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
    SteadyTime created{};
    bool initiator = false;  // made by our own initiation: only that side rekeys on age
    std::uint64_t sendCounter = 0;
    ReplayWindow replay;
};

// An initiation of ours waiting for its response.
struct PendingInitiation {
    bool active = false;
    std::uint32_t localIndex = 0;
    handshake::ChainState state;
    crypto::X25519Key ephemeral;
    SteadyTime firstAttempt{};  // the attempt's start: it ends Rekey-Attempt-Time later
    SteadyTime lastSent{};
    void clear() {
        active = false;
        state.wipe();
        ephemeral.reset();
    }
};

struct Peer {
    Key publicKey{};
    Key presharedKey{};
    Key staticStatic{};  // DH(own static, peer static), the same on both sides
    Key mac1Key{};       // HASH(LABEL_MAC1 ‖ peer's key): mac1 of what we send it
    Key cookieKey{};     // HASH(LABEL_COOKIE ‖ peer's key): opens its cookie replies
    std::optional<Endpoint> endpoint;
    std::uint16_t persistentKeepalive = 0;

    PendingInitiation initiation;
    std::uint8_t lastSentMac1[16] = {};  // of our latest handshake message: the cookie's ad
    std::uint8_t cookie[16] = {};
    std::optional<SteadyTime> cookieReceived;
    std::uint8_t latestTimestamp[12] = {};  // greatest accepted; kept when keys are erased

    std::unique_ptr<Keypair> previous, current, next;
    std::deque<std::vector<std::uint8_t>> queue;

    // Timers; none when not armed.
    std::optional<SteadyTime> retransmitAt;   // resend the initiation (or give up)
    std::optional<SteadyTime> keepaliveAt;    // data received, nothing sent since
    std::optional<SteadyTime> newHandshakeAt; // data sent, nothing received since
    std::optional<SteadyTime> persistentAt;   // configured keepalive interval
    std::optional<SteadyTime> confirmWaitAt;  // packets wait for an unconfirmed keypair
    std::optional<SteadyTime> eraseAt;        // 3 × Reject-After-Time after the last keypair

    std::optional<SteadyTime> lastHandshake;
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;

    ~Peer() {
        crypto::wipe(presharedKey);
        crypto::wipe(staticStatic);
        crypto::wipe(cookie);
        initiation.clear();
    }
};

}  // namespace quilvex::tunnel

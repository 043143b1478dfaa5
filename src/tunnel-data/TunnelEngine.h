#pragma once
// The tunnel protocol engine (TUNNEL-PROTOCOL.md): handshakes as initiator and responder,
// cookies, transport, the replay window, the timers, the keypair rotation and allowed-IPs
// routing, for one local interface and its peers.
//
// It does no I/O and starts no thread. Three inputs: a datagram from the UDP socket
// (`handleDatagram`), an IP packet from the TUN device (`handlePacket`) and the time
// (`handleTimers` when `nextDeadline()` has passed). Each input takes the current steady time;
// the engine never reads a clock. Outputs go to the `TunnelSink` given to the call, before the
// call returns. Not thread-safe: one thread owns the engine. Nothing here blocks.
//
// Hot path: a transport datagram is decrypted in place in the caller's buffer and handed to
// `writePacket` as a view into it; an IP packet is encrypted into a buffer the engine reuses.
// Neither allocates once the keypair exists.
#include "tunnel-config/keys/Keys.h"

#include "platform/Random.h"
#include "platform/TunnelNetwork.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quilvex::tunnel {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Endpoint = boost::asio::ip::udp::endpoint;

// Where the engine's output goes. Both calls happen inside an engine call, on its thread; the
// span is valid only during the call (copy it into a send batch, or write it out, before
// returning). The sink must not call back into the engine.
class TunnelSink {
public:
    virtual ~TunnelSink() = default;
    // A datagram for the UDP socket, to `to`.
    virtual void sendDatagram(const Endpoint& to, std::span<const std::uint8_t> bytes) = 0;
    // A decrypted IP packet for the TUN device (padding already removed). It is a view into
    // the datagram given to `handleDatagram`, so it lives as long as the caller keeps that.
    virtual void writePacket(std::span<const std::uint8_t> packet) = 0;
    // Optional: room for the transport datagram of `size` bytes the engine is about to build;
    // the engine encrypts there and hands exactly that span to `sendDatagram` next, so a send
    // batch need not copy it. Empty (the default): the engine uses a buffer of its own.
    virtual std::span<std::uint8_t> datagramBuffer(std::size_t /*size*/) { return {}; }
};

struct PeerConfig {
    PublicKey publicKey;
    std::optional<PreSharedKey> presharedKey;  // none: 32 zero bytes
    std::vector<IpPrefix> allowedIps;          // host bits are ignored
    std::optional<Endpoint> endpoint;          // none: learnt from the peer's first handshake
    std::optional<std::uint16_t> persistentKeepalive;  // seconds; 0 or none: off
};

struct EngineConfig {
    PrivateKey privateKey;
    std::optional<std::uint16_t> listenPort;  // for the caller's socket; the engine only reports it
    std::vector<PeerConfig> peers;
    // The TUN device's MTU: transport packets are padded up to a multiple of 16, never past it.
    std::uint32_t mtu = 1420;
    // Handshake messages per second above which the engine is "under load" and answers
    // initiations without a valid mac2 with a cookie reply (see `setUnderLoad` as well).
    std::uint32_t handshakeLoadThreshold = 1000;
};

// Per-peer figures for the provider's status. Times are absent until the event happened.
struct PeerStats {
    PublicKey publicKey;
    std::optional<SteadyTime> lastHandshake;      // latest completed handshake, either role
    std::optional<WallTime> lastHandshakeWall;    // the same on the calendar clock
    std::uint64_t bytesSent = 0;      // UDP payload bytes of transport datagrams sent to the peer
    std::uint64_t bytesReceived = 0;  // the same for authenticated datagrams received
    std::optional<Endpoint> endpoint;             // current endpoint (roaming updates it)
    int keypairs = 0;                             // keypairs held (previous/current/next)
};

// The four keys tshark needs to decrypt a capture, seen from the initiator's side.
struct HandshakeKeyLog {
    std::span<const std::uint8_t, 32> localStaticPrivate;
    std::span<const std::uint8_t, 32> remoteStaticPublic;
    std::span<const std::uint8_t, 32> localEphemeralPrivate;
    std::span<const std::uint8_t, 32> presharedKey;
};
// TEST HOOK ONLY. Called once per initiation this engine creates. Production never sets it:
// it hands out private keys, which must never be written anywhere outside a test.
using KeyLogHook = std::function<void(const HandshakeKeyLog&)>;

class TunnelEngine {
public:
    struct Created;
    // Checks the configuration (a usable private key, distinct peer keys, no peer with our own
    // key) and builds the engine. `random` supplies ephemeral keys, indices, jitter, nonces and
    // the cookie secret; in production it is `OpenSslRandom` (RAND_bytes). It must outlive the
    // engine. `now` and `wallNow` are read together once: handshake time stamps count from
    // them on the steady clock, so a wall clock stepped backwards never repeats one. The private
    // key's one copy is kept in a locked page of its own, wiped on release; every copy in
    // `config` is wiped as it goes.
    static Created create(EngineConfig config, RandomSource& random, SteadyTime now, WallTime wallNow);

    virtual ~TunnelEngine() = default;

    // A UDP datagram from `from`. The buffer is modified (decrypted in place). Anything that is
    // not a well-formed, authenticated message of a known peer is dropped without an answer;
    // the one exception is a cookie reply to an otherwise valid handshake message under load.
    virtual void handleDatagram(std::span<std::uint8_t> datagram, const Endpoint& from, SteadyTime now,
                                TunnelSink& out) = 0;

    // An IP packet from the TUN device. Routed to the peer whose allowed IPs hold its
    // destination (longest prefix); without one it is dropped. Without a usable keypair it
    // waits in a bounded queue while a handshake runs.
    virtual void handlePacket(std::span<const std::uint8_t> packet, SteadyTime now, TunnelSink& out) = 0;

    // Runs every timer due at `now` (retransmission, keepalives, rekeying, key erasure).
    virtual void handleTimers(SteadyTime now, TunnelSink& out) = 0;

    // When `handleTimers` must run next; none while nothing is pending.
    virtual std::optional<SteadyTime> nextDeadline() const = 0;

    // Forces "under load" (cookie replies) on or off on top of the engine's own rate count; the
    // provider may set it when its receive queue backs up.
    virtual void setUnderLoad(bool underLoad) = 0;

    // Starts a handshake with peer `index` now (the order of `EngineConfig::peers`) if it has an
    // endpoint and none is running; the provider calls it at start so "last handshake" appears
    // before the first packet.
    virtual void initiateHandshake(std::size_t peerIndex, SteadyTime now, TunnelSink& out) = 0;

    virtual std::vector<PeerStats> stats() const = 0;
    virtual PublicKey publicKey() const = 0;
    virtual std::optional<std::uint16_t> listenPort() const = 0;

    // TEST HOOK ONLY, see KeyLogHook.
    virtual void setKeyLogHook(KeyLogHook hook) = 0;
};

struct TunnelEngine::Created {
    std::unique_ptr<TunnelEngine> engine;  // null on failure
    std::string error;                     // why, for the log; never holds a key
};

// The production random source: OpenSSL's RAND_bytes. Aborts the process if it fails, as a
// key from a failed source could be guessed.
class OpenSslRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
};

// Bytes a transport datagram adds around an IP packet (header 16, tag 16), padding aside: a
// packet of n bytes travels in 32 + n rounded up to 16 (never past the MTU) bytes.
inline constexpr std::size_t kTransportOverhead = 32;
// Largest datagram the engine sends or accepts: a 65535-byte packet, padded, with header and tag.
inline constexpr std::size_t kMaxDatagramSize = 65536 + kTransportOverhead;

}  // namespace quilvex::tunnel

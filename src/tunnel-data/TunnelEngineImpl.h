#pragma once
// The engine behind TunnelEngine. Handshake messages are handled in EngineHandshake.cpp,
// transport and timers in EngineTransport.cpp.
#include "tunnel-data/Peer.h"
#include "tunnel-data/TunnelEngine.h"
#include "tunnel-data/handshake/SourceLimiter.h"
#include "tunnel-data/routing/AllowedIps.h"

#include <map>
#include <unordered_map>

namespace quilvex::tunnel {

namespace timing {
using namespace std::chrono_literals;
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieSecretLifetime = 120s;
inline constexpr auto kCookieLifetime = 120s;
inline constexpr std::uint32_t kMaxJitterMs = 333;
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// The last counter a keypair may use: the next one could reach 2^64 - 2^16.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 16);
// Chosen: packets waiting for a handshake, per peer; the oldest goes first when full.
inline constexpr std::size_t kMaxQueuedPackets = 256;
}  // namespace timing

namespace wire {
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeader = 16;
inline constexpr std::size_t kMinTransportSize = 32;

// The protocol's integers are little-endian on the wire, whatever the host's order.
inline std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t getU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
inline void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace wire

class TunnelEngineImpl final : public TunnelEngine {
public:
    TunnelEngineImpl(RandomSource& random, SteadyTime now, WallTime wallNow);
    ~TunnelEngineImpl() override;
    std::string configure(EngineConfig config);

    void handleDatagram(std::span<std::uint8_t> datagram, const Endpoint& from, SteadyTime now,
                        TunnelSink& out) override;
    void handlePacket(std::span<const std::uint8_t> packet, SteadyTime now, TunnelSink& out) override;
    void handleTimers(SteadyTime now, TunnelSink& out) override;
    std::optional<SteadyTime> nextDeadline() const override;
    void setUnderLoad(bool underLoad) override { forcedLoad_ = underLoad; }
    void initiateHandshake(std::size_t peerIndex, SteadyTime now, TunnelSink& out) override;
    std::vector<PeerStats> stats() const override;
    PublicKey publicKey() const override { return PublicKey(staticKey_.publicKey()); }
    std::optional<std::uint16_t> listenPort() const override { return listenPort_; }
    void setKeyLogHook(KeyLogHook hook) override { keyLog_ = std::move(hook); }

private:
    // Handshake side (EngineHandshake.cpp).
    void handleInitiation(std::span<std::uint8_t> msg, const Endpoint& from, SteadyTime now, TunnelSink& out);
    void handleResponse(std::span<std::uint8_t> msg, const Endpoint& from, SteadyTime now, TunnelSink& out);
    void handleCookieReply(std::span<const std::uint8_t> msg, SteadyTime now);
    // mac1 and, under load, mac2; false when the message must be dropped (a cookie reply may
    // have been sent instead).
    bool passesMacs(std::span<const std::uint8_t> msg, const Endpoint& from, SteadyTime now, TunnelSink& out);
    void startHandshake(Peer& peer, SteadyTime now, TunnelSink& out);
    void sendInitiation(Peer& peer, SteadyTime now, TunnelSink& out);
    void writeMacs(Peer& peer, std::uint8_t* msg, std::size_t size, SteadyTime now);
    std::unique_ptr<Keypair> makeKeypair(const Key& sendKey, const Key& receiveKey, std::uint32_t localIndex,
                                         std::uint32_t remoteIndex, bool initiator, SteadyTime now);
    std::uint32_t newIndex();
    void eraseKeys(Peer& peer);
    void dropKeypair(std::unique_ptr<Keypair>& slot);
    void dropInitiation(Peer& peer);

    // Transport side (EngineTransport.cpp).
    void handleTransport(std::span<std::uint8_t> msg, const Endpoint& from, SteadyTime now, TunnelSink& out);
    void sendOrQueue(Peer& peer, std::span<const std::uint8_t> packet, SteadyTime now, TunnelSink& out);
    void encryptAndSend(Peer& peer, Keypair& kp, std::span<const std::uint8_t> packet, SteadyTime now,
                        TunnelSink& out);
    void flushQueue(Peer& peer, SteadyTime now, TunnelSink& out);
    void sendKeepalive(Peer& peer, SteadyTime now, TunnelSink& out);
    void runPeerTimers(Peer& peer, SteadyTime now, TunnelSink& out);
    Keypair* usableCurrent(Peer& peer, SteadyTime now) const;

    struct IndexEntry {
        Peer* peer = nullptr;
        Keypair* keypair = nullptr;  // null: our pending initiation
    };

    RandomSource& random_;
    SteadyTime steadyStart_;
    WallTime wallStart_;
    crypto::X25519Key staticKey_;
    Key ownMac1Key_{};    // HASH(LABEL_MAC1 ‖ own key): checks mac1 of what we receive
    Key ownCookieKey_{};  // HASH(LABEL_COOKIE ‖ own key): seals our cookie replies
    std::optional<std::uint16_t> listenPort_;
    std::uint32_t mtu_ = 1420;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::map<Key, Peer*> peersByKey_;
    AllowedIps allowedIps_;
    std::unordered_map<std::uint32_t, IndexEntry> indices_;
    std::vector<std::uint8_t> sendBuffer_;  // reused for every datagram we build
    KeyLogHook keyLog_;

    // Handshake messages each source address may have handled; only those count as load.
    handshake::SourceLimiter limiter_;
    // Load: handshake messages counted per one-second window.
    std::uint32_t loadThreshold_ = 1000;
    bool forcedLoad_ = false;
    SteadyTime loadWindowStart_{};
    std::uint32_t loadCount_ = 0;
    Key cookieSecret_{};
    std::optional<SteadyTime> cookieSecretMade_;
};

}  // namespace quilvex::tunnel

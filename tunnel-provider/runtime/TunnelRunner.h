#pragma once
// The tunnel's loop: one TUN descriptor, one UDP socket and the protocol engine on one thread.
// Datagrams come in batches (recvmmsg) and leave in batches (sendmmsg); the engine's next
// deadline is a timerfd on the same epoll, so its timers run on this loop and nowhere else.
// Offloads where the kernel has them, each falling back on its own: UDP GSO (runs of
// equal-sized datagrams to one peer leave as one message) and GRO (joined datagrams are cut
// apart again); on a TUN device made with IFF_VNET_HDR, TCP super-packets read from it are
// segmented here (TunOffload.h) and received segments of one flow are written as one.
// Used by the tunnel provider and by `quilvexctl tunnel serve`.
//
// Ownership: the caller owns the engine, the descriptors and the stop source, and keeps them
// alive while `run` runs. Nothing here is thread-safe; `run` blocks the calling thread.
#include "SocketAddress.h"
#include "StopSource.h"
#include "platform/FailureLog.h"
#include "tunnel-data/TunnelEngine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/uio.h>
#include <vector>

namespace quilvex::tunnel {

class TunnelRunner final : private TunnelSink {
public:
    using StatsCallback = std::function<void(const std::vector<PeerStats>&)>;

    struct Options {
        // Called on the loop every `statsInterval` (and once at the end) with the engine's figures.
        StatsCallback onStats;
        std::chrono::milliseconds statsInterval{1000};
        // Handshakes begun at once with every peer that has an endpoint, so the peer's answer
        // (or its absence) shows before the first packet.
        bool initiateAtStart = true;
    };

    // `log` takes one line per absorbed failure (never a key or configuration text).
    TunnelRunner(TunnelEngine& engine, int tunFd, int udpFd, const StopSource& stop, FailureLog& log, Options options);
    ~TunnelRunner() override;
    TunnelRunner(const TunnelRunner&) = delete;
    TunnelRunner& operator=(const TunnelRunner&) = delete;

    enum class End { stopped, failed };
    // Runs until the stop source fires (stopped) or a descriptor breaks (failed, logged).
    End run();

private:
    struct Batch;
    void sendDatagram(const Endpoint& to, std::span<const std::uint8_t> bytes) override;
    void writePacket(std::span<const std::uint8_t> packet) override;
    std::span<std::uint8_t> datagramBuffer(std::size_t size) override;
    void writeTun(const std::uint8_t* packet, std::size_t size);
    void writeTun(const iovec* iov, int count);
    void flushTun();
    void prepareMessage(std::size_t i);
    void sendApart(std::size_t i);

    bool drainUdp();
    bool drainTun();
    void runTimers();
    void armTimer();
    void flush();
    void publishStats();
    void logOnce(int kind, const std::string& line);

    TunnelEngine& engine_;
    int tun_;
    int udp_;
    const StopSource& stop_;
    FailureLog& log_;
    Options options_;
    std::unique_ptr<Batch> batch_;
    int epoll_ = -1;
    int timer_ = -1;
    int statsTimer_ = -1;
    std::optional<SteadyTime> armed_;
    unsigned loggedKinds_ = 0;
    bool udpIsV6_ = true;
    bool gso_ = false;   // UDP_SEGMENT works on this socket (cleared when the path refuses it)
    std::size_t gsoRefusedSize_ = ~std::size_t{0};  // datagrams this large are never joined
    bool vnet_ = false;  // the TUN device reads and writes virtio headers
};


}  // namespace quilvex::tunnel

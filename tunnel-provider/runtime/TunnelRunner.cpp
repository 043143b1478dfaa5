#include "TunnelRunner.h"

#include "TunOffload.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quilvex::tunnel {

namespace {

// Datagrams per recvmmsg/sendmmsg, and rounds per readiness before the other source gets its
// turn: the TUN device and the socket are served alternately under load.
constexpr std::size_t kBatchSize = 32;
constexpr int kRoundsPerTurn = 8;
// With offloads one read is up to 64 KiB: a turn also ends after this many bytes, so neither
// side waits behind megabytes of the other's (TCP's acknowledgments among them).
constexpr std::size_t kTurnBytes = 512 * 1024;
// Slots hold the largest datagram the engine accepts; the memory is touched only as far as
// datagrams reach, so resident size follows the traffic's packet sizes.
constexpr std::size_t kSlotSize = kMaxDatagramSize;
// Messages per sendmmsg. With UDP GSO one message carries up to 64 datagrams (the kernel's
// limit) in at most the largest IPv4 UDP payload.
constexpr std::size_t kMaxMessages = 64;
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65535 - 20 - 8;
// A joined TUN write: its head and one piece per segment.
constexpr std::size_t kMaxTunIov = offload::kMaxJoined + 1;

enum LogKind : unsigned {
    kUdpReceive = 1, kUdpSend = 2, kTunWrite = 4, kOversized = 8, kTimer = 16, kFamily = 32, kSegmentation = 64,
    kMalformed = 128,
};

std::unique_ptr<std::uint8_t[]> slots(std::size_t count) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(count * kSlotSize);
}

timespec toTimespec(SteadyTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 1) ns = 1;  // zero would disarm the timer
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The size of the datagrams the kernel joined into this one (UDP GRO), 0 if it did not.
std::size_t groSize(const msghdr& h) {
    for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    return 0;
}

void drainCounter(int fd) {
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t n = ::read(fd, &expirations, sizeof expirations);
}

}  // namespace

struct TunnelRunner::Batch {
    // Receiving: one slot per datagram, or per run of datagrams the kernel joined (UDP GRO).
    std::unique_ptr<std::uint8_t[]> rx = slots(kBatchSize);
    iovec rxIov[kBatchSize];
    sockaddr_storage rxFrom[kBatchSize];
    alignas(cmsghdr) std::uint8_t rxControl[kBatchSize][CMSG_SPACE(sizeof(int))];
    mmsghdr rxMsgs[kBatchSize];

    // Sending: the engine's datagrams, back to back in one buffer, sent together at the end of a
    // turn. A message is one datagram, or with UDP GSO a run of equal-sized datagrams to one
    // endpoint (the last may be shorter) that the kernel cuts apart.
    struct Message {
        Endpoint to;
        std::size_t offset = 0, segment = 0, count = 0, bytes = 0;
        bool closed = false;
    };
    std::unique_ptr<std::uint8_t[]> tx = slots(kBatchSize);
    std::size_t txUsed = 0;
    Message messages[kMaxMessages];
    std::size_t messageCount = 0;
    iovec txIov[kMaxMessages];
    sockaddr_storage txTo[kMaxMessages];
    alignas(cmsghdr) std::uint8_t txControl[kMaxMessages][CMSG_SPACE(sizeof(std::uint16_t))];
    mmsghdr txMsgs[kMaxMessages];

    // The TUN device: one read at a time (it has no batched read), with room for the virtio
    // header and a 64 KiB super-packet.
    std::unique_ptr<std::uint8_t[]> packet = slots(1);
    offload::Segmenter segmenter;
    offload::Coalescer coalescer;
    std::vector<iovec> tunIov = std::vector<iovec>(kMaxTunIov);

    void resetRx() {
        for (std::size_t i = 0; i < kBatchSize; ++i) {
            rxIov[i] = {rx.get() + i * kSlotSize, kSlotSize};
            rxMsgs[i] = {};
            rxMsgs[i].msg_hdr.msg_name = &rxFrom[i];
            rxMsgs[i].msg_hdr.msg_namelen = sizeof rxFrom[i];
            rxMsgs[i].msg_hdr.msg_iov = &rxIov[i];
            rxMsgs[i].msg_hdr.msg_iovlen = 1;
            rxMsgs[i].msg_hdr.msg_control = rxControl[i];
            rxMsgs[i].msg_hdr.msg_controllen = sizeof rxControl[i];
        }
    }
};

TunnelRunner::TunnelRunner(TunnelEngine& engine, int tunFd, int udpFd, const StopSource& stop, FailureLog& log,
                           Options options)
    : engine_(engine), tun_(tunFd), udp_(udpFd), stop_(stop), log_(log), options_(std::move(options)),
      batch_(std::make_unique<Batch>()) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(udp_, reinterpret_cast<sockaddr*>(&local), &length) == 0) udpIsV6_ = local.ss_family == AF_INET6;
    // Offloads, each only where the kernel and the descriptor have it; without them the loop
    // moves one datagram and one packet at a time as before.
    int segment = 0;
    socklen_t segmentLength = sizeof segment;
    gso_ = ::getsockopt(udp_, SOL_UDP, UDP_SEGMENT, &segment, &segmentLength) == 0;
    int on = 1;
    (void)::setsockopt(udp_, SOL_UDP, UDP_GRO, &on, sizeof on);
    ifreq request{};
    if (::ioctl(tun_, TUNGETIFF, &request) == 0 && (request.ifr_flags & IFF_VNET_HDR)) {
        // The device was made with virtio headers (the adapters do so where they can): we must
        // speak them whatever else holds. Super-packets and unfinished checksums come only when
        // we say we can finish them.
        vnet_ = true;
        int headerSize = offload::kVirtioHeaderSize;
        (void)::ioctl(tun_, TUNSETVNETHDRSZ, &headerSize);
        if (::ioctl(tun_, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) (void)::ioctl(tun_, TUNSETOFFLOAD, 0u);
    }
}

TunnelRunner::~TunnelRunner() {
    for (int fd : {epoll_, timer_, statsTimer_})
        if (fd >= 0) ::close(fd);
}

void TunnelRunner::logOnce(int kind, const std::string& line) {
    // A failure that repeats for every packet would flood the ring: one line per kind and run.
    if (loggedKinds_ & static_cast<unsigned>(kind)) return;
    loggedKinds_ |= static_cast<unsigned>(kind);
    log_.write(line);
}

std::span<std::uint8_t> TunnelRunner::datagramBuffer(std::size_t size) {
    auto& b = *batch_;
    if (size > kSlotSize) return {};
    // Room for the datagram and for a message of its own, so `sendDatagram` never flushes it.
    if (b.txUsed + size > kBatchSize * kSlotSize || b.messageCount == kMaxMessages) flush();
    return {b.tx.get() + b.txUsed, size};
}

void TunnelRunner::sendDatagram(const Endpoint& to, std::span<const std::uint8_t> bytes) {
    auto& b = *batch_;
    if (bytes.size() > kSlotSize) return logOnce(kOversized, "tunnel: oversized datagram dropped");
    if (!udpIsV6_ && !to.address().is_v4())
        return logOnce(kFamily, "tunnel: IPv6 endpoint on an IPv4-only socket, datagram dropped");
    // Built in place (datagramBuffer) or copied in.
    const bool inPlace = bytes.data() == b.tx.get() + b.txUsed;
    auto place = [&] {
        if (!inPlace) std::memcpy(b.tx.get() + b.txUsed, bytes.data(), bytes.size());
        b.txUsed += bytes.size();
    };
    if (!inPlace && b.txUsed + bytes.size() > kBatchSize * kSlotSize) flush();
    if (b.messageCount > 0) {
        auto& m = b.messages[b.messageCount - 1];
        // The kernel cuts a message at `segment` bytes: only the last datagram may be shorter.
        if (gso_ && !m.closed && m.segment < gsoRefusedSize_ && bytes.size() <= m.segment && m.count < kMaxSegments &&
            m.bytes + bytes.size() <= kMaxGsoBytes && m.to == to) {
            place();
            m.bytes += bytes.size();
            ++m.count;
            m.closed = bytes.size() < m.segment;
            return;
        }
    }
    if (b.messageCount == kMaxMessages) flush();
    auto& m = b.messages[b.messageCount];
    m = {to, b.txUsed, bytes.size(), 1, bytes.size(), false};
    place();
    ++b.messageCount;
}

void TunnelRunner::writePacket(std::span<const std::uint8_t> packet) {
    if (vnet_) {
        // Held until the round ends (the packet lives in the receive slot until then), so that
        // segments of one TCP flow leave in one write.
        batch_->coalescer.add(packet);
        return;
    }
    writeTun(packet.data(), packet.size());
}

void TunnelRunner::writeTun(const iovec* iov, int count) {
    for (;;) {
        if (::writev(tun_, iov, count) >= 0) return;
        if (errno == EINTR) continue;
        // A full device queue drops the packet, as a full link would; TCP recovers.
        if (errno != EAGAIN) logOnce(kTunWrite, std::string("tunnel: TUN write failed: ") + std::strerror(errno));
        return;
    }
}

void TunnelRunner::writeTun(const std::uint8_t* packet, std::size_t size) {
    iovec iov{const_cast<std::uint8_t*>(packet), size};
    writeTun(&iov, 1);
}

void TunnelRunner::flushTun() {
    auto& b = *batch_;
    if (b.coalescer.empty()) return;
    const auto& payloads = b.coalescer.payloads();
    for (const auto& w : b.coalescer.finish()) {
        std::size_t n = 0;
        b.tunIov[n++] = {const_cast<std::uint8_t*>(w.head.data()), w.head.size()};
        for (std::size_t i = 0; i < w.payloadCount && n < kMaxTunIov; ++i) {
            const auto& p = payloads[w.firstPayload + i];
            b.tunIov[n++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
        }
        writeTun(b.tunIov.data(), static_cast<int>(n));
    }
    b.coalescer.clear();
}

void TunnelRunner::prepareMessage(std::size_t i) {
    auto& b = *batch_;
    auto& m = b.messages[i];
    auto& h = b.txMsgs[i].msg_hdr;
    b.txMsgs[i] = {};
    b.txIov[i] = {b.tx.get() + m.offset, m.bytes};
    h.msg_name = &b.txTo[i];
    h.msg_namelen = static_cast<socklen_t>(sockaddrFromEndpoint(m.to, udpIsV6_, &b.txTo[i]));
    h.msg_iov = &b.txIov[i];
    h.msg_iovlen = 1;
    if (m.count > 1) {
        h.msg_control = b.txControl[i];
        h.msg_controllen = sizeof b.txControl[i];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(m.segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
}

// A message the kernel would not cut (no segmentation on this path, or a segment past the
// route's MTU): its datagrams one by one.
void TunnelRunner::sendApart(std::size_t i) {
    auto& b = *batch_;
    const auto& m = b.messages[i];
    mmsghdr one[kMaxSegments];
    iovec iov[kMaxSegments];
    const auto& name = b.txMsgs[i].msg_hdr;
    for (std::size_t k = 0; k < m.count; ++k) {
        const std::size_t at = k * m.segment;
        iov[k] = {b.tx.get() + m.offset + at, std::min(m.segment, m.bytes - at)};
        one[k] = {};
        one[k].msg_hdr.msg_name = name.msg_name;
        one[k].msg_hdr.msg_namelen = name.msg_namelen;
        one[k].msg_hdr.msg_iov = &iov[k];
        one[k].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < m.count) {
        int n = ::sendmmsg(udp_, one + sent, static_cast<unsigned>(m.count - sent), 0);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;  // as for a whole batch: a full buffer or a refused datagram drops the rest
    }
}

void TunnelRunner::flush() {
    flushTun();
    auto& b = *batch_;
    for (std::size_t i = 0; i < b.messageCount; ++i) prepareMessage(i);
    std::size_t sent = 0;
    while (sent < b.messageCount) {
        int n = ::sendmmsg(udp_, b.txMsgs + sent, static_cast<unsigned>(b.messageCount - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE) && b.messages[sent].count > 1) {
            // EIO: the path cannot segment at all (no checksum offload). EMSGSIZE (EINVAL on
            // older kernels): a segment does not fit the route's MTU, so the kernel will not cut
            // it, though it fragments a lone datagram. Either way we stop asking.
            if (errno == EIO) gso_ = false;
            gsoRefusedSize_ = std::min(gsoRefusedSize_, b.messages[sent].segment);
            logOnce(kSegmentation, std::string("tunnel: UDP segmentation refused (") + std::strerror(errno) +
                                       "), datagrams sent one by one");
            sendApart(sent++);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // One datagram the network refuses (no route, unreachable) must not hold up the rest.
            logOnce(kUdpSend, std::string("tunnel: UDP send failed: ") + std::strerror(errno));
            ++sent;
            continue;
        }
        break;  // the socket's buffer is full: the rest is dropped, as on a congested link
    }
    b.messageCount = 0;
    b.txUsed = 0;
}

bool TunnelRunner::drainUdp() {
    auto& b = *batch_;
    std::size_t bytes = 0;
    for (int round = 0; round < kRoundsPerTurn && bytes < kTurnBytes; ++round) {
        b.resetRx();
        int n = ::recvmmsg(udp_, b.rxMsgs, kBatchSize, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == EINTR) continue;
            // ICMP errors of earlier sends surface here on some kernels; they are not fatal.
            if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
            logOnce(kUdpReceive, std::string("tunnel: UDP receive failed: ") + std::strerror(errno));
            return errno != EBADF;
        }
        auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            auto& m = b.rxMsgs[i];
            if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;
            Endpoint from = endpointFromSockaddr(&b.rxFrom[i], m.msg_hdr.msg_namelen);
            std::uint8_t* data = b.rx.get() + static_cast<std::size_t>(i) * kSlotSize;
            const std::size_t size = m.msg_len;
            bytes += size;
            // Datagrams the kernel joined (GRO) arrive with their size; each is a message.
            std::size_t segment = groSize(m.msg_hdr);
            if (segment == 0) segment = size;
            for (std::size_t at = 0; at < size; at += segment)
                engine_.handleDatagram({data + at, std::min(segment, size - at)}, from, now, *this);
        }
        // Before the next receive reuses the slots that the held packets point into.
        flush();
        if (static_cast<std::size_t>(n) < kBatchSize) return true;
    }
    return true;
}

bool TunnelRunner::drainTun() {
    auto& b = *batch_;
    const std::size_t header = vnet_ ? offload::kVirtioHeaderSize : 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kBatchSize * kRoundsPerTurn && bytes < kTurnBytes; ++i) {
        ssize_t n = ::read(tun_, b.packet.get(), kSlotSize);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            log_.write(std::string("tunnel: TUN read failed: ") + std::strerror(errno));
            return false;  // the device went away
        }
        if (static_cast<std::size_t>(n) <= header) continue;
        bytes += static_cast<std::size_t>(n);
        auto now = std::chrono::steady_clock::now();
        std::span<std::uint8_t> packet(b.packet.get() + header, static_cast<std::size_t>(n) - header);
        if (!vnet_) {
            engine_.handlePacket(packet, now, *this);
            continue;
        }
        if (!b.segmenter.start(offload::VirtioHeader::read(b.packet.get()), packet)) {
            logOnce(kMalformed, "tunnel: a TUN read with an inconsistent offload header was dropped");
            continue;
        }
        for (auto segment = b.segmenter.next(); !segment.empty(); segment = b.segmenter.next())
            engine_.handlePacket(segment, now, *this);
    }
    flush();
    return true;
}

void TunnelRunner::runTimers() {
    drainCounter(timer_);
    armed_.reset();
    engine_.handleTimers(std::chrono::steady_clock::now(), *this);
    flush();
}

void TunnelRunner::armTimer() {
    auto deadline = engine_.nextDeadline();
    // Every sent or received packet moves some deadline later; rearming for each would be a
    // system call per wake-up. A timer armed earlier stays: it fires early once, finds nothing
    // due, and is set again for the real deadline.
    if (armed_ && (!deadline || *deadline >= *armed_)) return;
    if (!armed_ && !deadline) return;
    // A deadline already past after its timers ran would spin the loop: a millisecond later.
    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    if (deadline && *deadline < soon && !armed_) deadline = soon;
    armed_ = deadline;
    itimerspec spec{};
    if (deadline) spec.it_value = toTimespec(*deadline);
    if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
        logOnce(kTimer, std::string("tunnel: timer failed: ") + std::strerror(errno));
}

void TunnelRunner::publishStats() {
    if (options_.onStats) options_.onStats(engine_.stats());
}

TunnelRunner::End TunnelRunner::run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    // steady_clock is CLOCK_MONOTONIC on Linux: the engine's deadlines arm the timer as they are.
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    statsTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0 || statsTimer_ < 0) {
        log_.write(std::string("tunnel: loop set-up failed: ") + std::strerror(errno));
        return End::failed;
    }
    enum Source : std::uint32_t { kStop, kTun, kUdp, kTimer, kStats };
    for (auto [fd, source] : {std::pair{stop_.fd(), kStop}, {tun_, kTun}, {udp_, kUdp}, {timer_, kTimer},
                              {statsTimer_, kStats}}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = source;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
            log_.write(std::string("tunnel: loop set-up failed: ") + std::strerror(errno));
            return End::failed;
        }
    }
    auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.statsInterval).count();
    itimerspec every{};
    every.it_interval = {static_cast<time_t>(interval / 1000000000), static_cast<long>(interval % 1000000000)};
    every.it_value = every.it_interval;
    (void)::timerfd_settime(statsTimer_, 0, &every, nullptr);

    if (options_.initiateAtStart) {
        auto peers = engine_.stats();
        for (std::size_t i = 0; i < peers.size(); ++i)
            if (peers[i].endpoint) engine_.initiateHandshake(i, std::chrono::steady_clock::now(), *this);
        flush();
    }
    publishStats();

    epoll_event events[8];
    for (;;) {
        armTimer();
        int n = ::epoll_wait(epoll_, events, 8, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_.write(std::string("tunnel: wait failed: ") + std::strerror(errno));
            return End::failed;
        }
        for (int i = 0; i < n; ++i) {
            switch (events[i].data.u32) {
            case kStop:
                publishStats();
                return End::stopped;
            case kTun:
                if (!drainTun()) return End::failed;
                break;
            case kUdp:
                if (!drainUdp()) return End::failed;
                break;
            case kTimer:
                runTimers();
                break;
            case kStats:
                drainCounter(statsTimer_);
                publishStats();
                break;
            }
        }
    }
}

}  // namespace quilvex::tunnel

#include "TunnelRunner.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace quilvex::tunnel {

namespace {

// Datagrams per recvmmsg/sendmmsg, and rounds per readiness before the other source gets its
// turn: the TUN device and the socket are served alternately under load.
constexpr std::size_t kBatchSize = 32;
constexpr int kRoundsPerTurn = 8;
// Slots hold the largest datagram the engine accepts; the memory is touched only as far as
// datagrams reach, so resident size follows the traffic's packet sizes.
constexpr std::size_t kSlotSize = kMaxDatagramSize;

enum LogKind : unsigned {
    kUdpReceive = 1, kUdpSend = 2, kTunWrite = 4, kOversized = 8, kTimer = 16, kFamily = 32,
};

std::unique_ptr<std::uint8_t[]> slots(std::size_t count) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(count * kSlotSize);
}

timespec toTimespec(SteadyTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 1) ns = 1;  // zero would disarm the timer
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void drainCounter(int fd) {
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t n = ::read(fd, &expirations, sizeof expirations);
}

}  // namespace

Endpoint endpointFromSockaddr(const void* address, std::size_t length) {
    auto* family = static_cast<const sockaddr*>(address);
    if (family->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        auto* in = static_cast<const sockaddr_in*>(address);
        return {boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
    }
    if (family->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        auto* in6 = static_cast<const sockaddr_in6*>(address);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
        boost::asio::ip::address_v6 v6(bytes, in6->sin6_scope_id);
        if (v6.is_v4_mapped())
            return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), ntohs(in6->sin6_port)};
        return {v6, ntohs(in6->sin6_port)};
    }
    return {};
}

std::size_t sockaddrFromEndpoint(const Endpoint& endpoint, bool socketIsV6, void* out) {
    auto address = endpoint.address();
    if (socketIsV6) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(endpoint.port());
        auto v6 = address.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
                                  : address.to_v6();
        auto bytes = v6.to_bytes();
        std::memcpy(in6.sin6_addr.s6_addr, bytes.data(), 16);
        in6.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
        std::memcpy(out, &in6, sizeof in6);
        return sizeof in6;
    }
    if (!address.is_v4()) return 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(endpoint.port());
    in.sin_addr.s_addr = htonl(address.to_v4().to_uint());
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
}

struct TunnelRunner::Batch {
    // Receiving: one slot per datagram.
    std::unique_ptr<std::uint8_t[]> rx = slots(kBatchSize);
    iovec rxIov[kBatchSize];
    sockaddr_storage rxFrom[kBatchSize];
    mmsghdr rxMsgs[kBatchSize];
    // Sending: datagrams the engine produced, sent together at the end of a turn.
    std::unique_ptr<std::uint8_t[]> tx = slots(kBatchSize);
    iovec txIov[kBatchSize];
    sockaddr_storage txTo[kBatchSize];
    mmsghdr txMsgs[kBatchSize];
    std::size_t txCount = 0;
    // One packet read from the TUN device at a time (it has no batched read).
    std::unique_ptr<std::uint8_t[]> packet = slots(1);

    void resetRx() {
        for (std::size_t i = 0; i < kBatchSize; ++i) {
            rxIov[i] = {rx.get() + i * kSlotSize, kSlotSize};
            rxMsgs[i] = {};
            rxMsgs[i].msg_hdr.msg_name = &rxFrom[i];
            rxMsgs[i].msg_hdr.msg_namelen = sizeof rxFrom[i];
            rxMsgs[i].msg_hdr.msg_iov = &rxIov[i];
            rxMsgs[i].msg_hdr.msg_iovlen = 1;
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

void TunnelRunner::sendDatagram(const Endpoint& to, std::span<const std::uint8_t> bytes) {
    auto& b = *batch_;
    if (bytes.size() > kSlotSize) return logOnce(kOversized, "tunnel: oversized datagram dropped");
    if (b.txCount == kBatchSize) flush();
    std::size_t i = b.txCount;
    std::size_t nameLength = sockaddrFromEndpoint(to, udpIsV6_, &b.txTo[i]);
    if (nameLength == 0) return logOnce(kFamily, "tunnel: IPv6 endpoint on an IPv4-only socket, datagram dropped");
    std::memcpy(b.tx.get() + i * kSlotSize, bytes.data(), bytes.size());
    b.txIov[i] = {b.tx.get() + i * kSlotSize, bytes.size()};
    b.txMsgs[i] = {};
    b.txMsgs[i].msg_hdr.msg_name = &b.txTo[i];
    b.txMsgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(nameLength);
    b.txMsgs[i].msg_hdr.msg_iov = &b.txIov[i];
    b.txMsgs[i].msg_hdr.msg_iovlen = 1;
    ++b.txCount;
}

void TunnelRunner::writePacket(std::span<const std::uint8_t> packet) {
    for (;;) {
        if (::write(tun_, packet.data(), packet.size()) >= 0) return;
        if (errno == EINTR) continue;
        // A full device queue drops the packet, as a full link would; TCP recovers.
        if (errno != EAGAIN) logOnce(kTunWrite, std::string("tunnel: TUN write failed: ") + std::strerror(errno));
        return;
    }
}

void TunnelRunner::flush() {
    auto& b = *batch_;
    std::size_t sent = 0;
    while (sent < b.txCount) {
        int n = ::sendmmsg(udp_, b.txMsgs + sent, static_cast<unsigned>(b.txCount - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // One datagram the network refuses (no route, unreachable) must not hold up the rest.
            logOnce(kUdpSend, std::string("tunnel: UDP send failed: ") + std::strerror(errno));
            ++sent;
            continue;
        }
        break;  // the socket's buffer is full: the rest is dropped, as on a congested link
    }
    b.txCount = 0;
}

bool TunnelRunner::drainUdp() {
    auto& b = *batch_;
    for (int round = 0; round < kRoundsPerTurn; ++round) {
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
            engine_.handleDatagram({b.rx.get() + static_cast<std::size_t>(i) * kSlotSize, m.msg_len}, from, now, *this);
        }
        flush();
        if (static_cast<std::size_t>(n) < kBatchSize) return true;
    }
    return true;
}

bool TunnelRunner::drainTun() {
    auto& b = *batch_;
    for (std::size_t i = 0; i < kBatchSize * kRoundsPerTurn; ++i) {
        ssize_t n = ::read(tun_, b.packet.get(), kSlotSize);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            log_.write(std::string("tunnel: TUN read failed: ") + std::strerror(errno));
            return false;  // the device went away
        }
        if (n == 0) continue;
        engine_.handlePacket({b.packet.get(), static_cast<std::size_t>(n)}, std::chrono::steady_clock::now(), *this);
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
    if (deadline == armed_) return;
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

// One source floods the tunnel's loop with handshake initiations while a legitimate peer makes
// handshakes from another address: how long each legitimate handshake takes while the flood
// runs, how fast the flooder sent and how many cookie replies it got back.
//
// The server is the production loop (TunnelRunner) and engine on a UDP socket on loopback; a
// socket pair stands in for the TUN device, which a handshake never touches. The flooder knows
// the server's public key, so its initiations pass mac1 and cost the server a DH each; when a
// cookie reply comes back it puts a valid mac2 on every later one. No root needed.
//
//   handshake_flood [handshakes=20] [flooders=1]
// Flooder threads all send from 127.0.0.2 (one source); the legitimate peer sends from 127.0.0.3.
#include "StopSource.h"
#include "TunnelRunner.h"
#include "platform/DirectTunnelNetwork.h"
#include "platform/FailureLog.h"
#include "tunnel-data/TunnelEngine.h"
#include "tunnel-data/crypto/Primitives.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace quilvex;
using namespace quilvex::tunnel;
using Clock = std::chrono::steady_clock;

namespace {

int boundSocket(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

sockaddr_in serverAddress(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return to;
}

// The flood: initiations that pass mac1 (and mac2 once a cookie came), sent in batches.
struct Flooder {
    crypto::Key mac1Key{}, cookieKey{};
    std::uint16_t port = 0;
    std::atomic<bool>& stop;
    std::atomic<std::uint64_t> sent{0}, cookies{0};

    Flooder(const PublicKey& server, std::uint16_t p, std::atomic<bool>& s) : port(p), stop(s) {
        const std::uint8_t mac1Label[8] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
        const std::uint8_t cookieLabel[8] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};
        crypto::hash(mac1Key, {mac1Label, server.rawValue()});
        crypto::hash(cookieKey, {cookieLabel, server.rawValue()});
    }

    void run() {
        const int fd = boundSocket("127.0.0.2");
        const sockaddr_in to = serverAddress(port);
        std::uint8_t message[148];
        OpenSslRandom().fill({message, sizeof message});
        message[0] = 1;
        message[1] = message[2] = message[3] = 0;
        std::memset(message + 132, 0, 16);
        crypto::mac(message + 116, mac1Key, {message, 116});
        constexpr int kBatch = 64;
        iovec iov{message, sizeof message};
        mmsghdr batch[kBatch] = {};
        for (auto& m : batch) {
            m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            m.msg_hdr.msg_namelen = sizeof to;
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        std::uint8_t reply[128];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = ::sendmmsg(fd, batch, kBatch, 0);
            if (n > 0) sent += static_cast<std::uint64_t>(n);
            // A cookie reply: every later initiation carries the mac2 it allows.
            for (;;) {
                const ssize_t r = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
                if (r < 0) break;
                std::uint8_t cookie[16];
                if (r == 64 && reply[0] == 3 &&
                    crypto::xaeadOpen(cookie, cookieKey, reply + 8, {reply + 32, 32}, {message + 116, 16})) {
                    ++cookies;
                    crypto::mac(message + 132, {cookie, 16}, {message, 132});
                }
            }
        }
        ::close(fd);
    }
};

// The legitimate peer's datagrams go straight out of its socket.
struct SocketSink final : TunnelSink {
    int fd;
    sockaddr_in to;
    void sendDatagram(const Endpoint&, std::span<const std::uint8_t> bytes) override {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void writePacket(std::span<const std::uint8_t>) override {}
};

// One handshake of a new peer engine from 127.0.0.3; its duration, or none after 10 s.
std::optional<Clock::duration> legitimateHandshake(const PrivateKey& key, const PublicKey& server, std::uint16_t port) {
    OpenSslRandom random;
    EngineConfig config{key, std::nullopt, {}};
    const Endpoint serverEndpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    config.peers.push_back({server, std::nullopt, {*IpPrefix::parse("10.0.0.1/32")}, serverEndpoint, std::nullopt});
    auto made = TunnelEngine::create(config, random, Clock::now(), std::chrono::system_clock::now());
    SocketSink sink;
    sink.fd = boundSocket("127.0.0.3");
    sink.to = serverAddress(port);
    const auto start = Clock::now();
    made.engine->initiateHandshake(0, start, sink);
    std::optional<Clock::duration> took;
    std::vector<std::uint8_t> buffer(2048);
    while (!took && Clock::now() - start < std::chrono::seconds(10)) {
        pollfd p{sink.fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            const ssize_t n = ::recv(sink.fd, buffer.data(), buffer.size(), 0);
            if (n > 0)
                made.engine->handleDatagram({buffer.data(), static_cast<std::size_t>(n)}, serverEndpoint, Clock::now(),
                                            sink);
        }
        if (auto d = made.engine->nextDeadline(); d && *d <= Clock::now()) made.engine->handleTimers(Clock::now(), sink);
        if (made.engine->stats().at(0).lastHandshake) took = Clock::now() - start;
    }
    ::close(sink.fd);
    return took;
}

void report(const char* title, std::vector<double> ms, int attempts) {
    std::sort(ms.begin(), ms.end());
    const auto within = std::count_if(ms.begin(), ms.end(), [](double v) { return v <= 100.0; });
    if (ms.empty()) {
        std::printf("%-34s none of %d completed within 10 s\n", title, attempts);
        return;
    }
    std::printf("%-34s median %.2f ms, max %.2f ms, %ld of %d within 100 ms\n", title, ms[ms.size() / 2], ms.back(),
                static_cast<long>(within), attempts);
}

}  // namespace

int main(int argc, char** argv) {
    const int handshakes = argc > 1 ? std::atoi(argv[1]) : 20;
    const int flooders = argc > 2 ? std::atoi(argv[2]) : 1;
    const PrivateKey serverKey = PrivateKey::generate(), clientKey = PrivateKey::generate();

    OpenSslRandom random;
    EngineConfig config{serverKey, std::nullopt, {}};
    config.peers.push_back({clientKey.derivedPublicKey(), std::nullopt, {*IpPrefix::parse("10.0.0.2/32")}, std::nullopt,
                            std::nullopt});
    auto made = TunnelEngine::create(config, random, Clock::now(), std::chrono::system_clock::now());
    if (!made.engine) return std::fprintf(stderr, "engine: %s\n", made.error.c_str()), 1;
    std::string why;
    UniqueFd udp = openTunnelUdpSocket(0, &why);
    if (!udp) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&local), &length);
    const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    int tun[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, tun) != 0) return 1;

    auto stop = StopSource::manual();
    FailureLog log;
    TunnelRunner::Options options;
    options.initiateAtStart = false;
    TunnelRunner runner(*made.engine, tun[0], udp.get(), stop, log, std::move(options));
    std::thread loop([&] { runner.run(); });

    auto measure = [&](int count) {
        std::vector<double> ms;
        for (int i = 0; i < count; ++i) {
            if (auto took = legitimateHandshake(clientKey, serverKey.derivedPublicKey(), port))
                ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ms;
    };
    report("no flood:", measure(5), 5);

    std::atomic<bool> stopFlood{false};
    Flooder flooder(serverKey.derivedPublicKey(), port, stopFlood);
    std::vector<std::thread> threads;
    for (int i = 0; i < flooders; ++i) threads.emplace_back([&] { flooder.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood is in full swing
    const auto floodStart = Clock::now();
    const std::uint64_t sentBefore = flooder.sent;
    const auto ms = measure(handshakes);
    const double seconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    const std::uint64_t sent = flooder.sent - sentBefore;
    stopFlood = true;
    for (auto& t : threads) t.join();
    std::string title = "one source flooding (" + std::to_string(flooders) + " thread" + (flooders > 1 ? "s" : "") + "):";
    report(title.c_str(), ms, handshakes);
    std::printf("flood: %.0f initiations a second for %.1f s; %llu cookie replies to the flooder in all\n",
                static_cast<double>(sent) / seconds, seconds, static_cast<unsigned long long>(flooder.cookies.load()));
    stop.request();
    loop.join();
    ::close(tun[0]);
    ::close(tun[1]);
    return 0;
}

// dns_load: keeps N queries in flight for a while and reports queries per second and the
// 50th/99th latency percentiles, in one line of JSON.
//   dns_load udp  --port P               [--concurrency N] [--senders K] [--seconds S] [--name NAME]
//   dns_load flood --port P              [--seconds S]
//   dns_load doh  --doh-url URL --ca-file F [--fresh] [--http1.1] [--concurrency N] [--seconds S]
//   dns_load serve --doh-url URL --ca-file F    (the local DNS server, as `quilvexctl dns serve`)
// udp: N queries in flight from K sockets on 127.0.0.1 (default 1: one busy sender, as a
// system resolver in front of us is); each answer (matched by id; 1 s time-out counts a loss)
// lets its slot send the next. flood: one socket sending random names as fast as it can. doh: N exchanges in flight through the resolver's
// own DoH transport (--fresh: a new connection and TLS handshake per query).
#include "network/dns/CurlDohTransport.h"
#include "network/dns/DnsMessage.h"
#include "network/dns/LocalDNSProxy.h"
#include "platform/ProcessState.h"
#include "platform/Queue.h"
#include "platform/Random.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

using namespace quilvex;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
    std::mutex mutex;
    std::vector<double> latenciesUs;
    std::uint64_t errors = 0;
    void add(Clock::duration d) {
        std::lock_guard lock(mutex);
        latenciesUs.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    void error() {
        std::lock_guard lock(mutex);
        ++errors;
    }
};

void report(const std::string& mode, int concurrency, double seconds, Stats& s) {
    std::lock_guard lock(s.mutex);
    auto& v = s.latenciesUs;
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]; };
    std::printf("{\"mode\":\"%s\",\"concurrency\":%d,\"queries\":%zu,\"errors\":%llu,\"qps\":%.0f,"
                "\"p50_us\":%.0f,\"p99_us\":%.0f}\n",
                mode.c_str(), concurrency, v.size(), (unsigned long long)s.errors, double(v.size()) / seconds, pct(0.50),
                pct(0.99));
}

// One sending socket (a sender, as the local server tells them apart) with its queries in
// flight, told apart by their ids.
struct UdpSender;
struct UdpSlot {
    UdpSender* sender;
    asio::steady_timer timer;
    std::uint16_t id = 0;
    Clock::time_point sent;
    explicit UdpSlot(UdpSender* s, asio::io_context& io) : sender(s), timer(io) {}
};
struct UdpSender {
    asio::ip::udp::socket socket;
    std::array<std::uint8_t, 4096> buffer{};
    std::unordered_map<std::uint16_t, UdpSlot*> waiting;
    std::uint16_t nextId = 0;
    explicit UdpSender(asio::io_context& io) : socket(io) {}
};

int runUdp(std::uint16_t port, int concurrency, int senderCount, double seconds, const std::string& name) {
    asio::io_context io;
    Stats stats;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::unique_ptr<UdpSender>> senders;
    std::vector<std::unique_ptr<UdpSlot>> slots;
    std::function<void(UdpSlot&)> send = [&](UdpSlot& s) {
        if (Clock::now() >= end) return;
        auto& from = *s.sender;
        do s.id = ++from.nextId;
        while (from.waiting.count(s.id));
        from.waiting[s.id] = &s;
        auto query = *dns::buildQuery(name, s.id);
        s.sent = Clock::now();
        boost::system::error_code ec;
        from.socket.send(asio::buffer(query), 0, ec);
        s.timer.expires_after(std::chrono::seconds(1));
        s.timer.async_wait([&, sp = &s](boost::system::error_code ec) {
            if (ec) return;
            stats.error();
            auto& from = *sp->sender;
            from.waiting.erase(sp->id);
            send(*sp);
            if (Clock::now() >= end && from.waiting.empty()) from.socket.close();
        });
    };
    std::function<void(UdpSender&)> receive = [&](UdpSender& from) {
        from.socket.async_receive(asio::buffer(from.buffer), [&, fp = &from](boost::system::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec && n >= 2) {
                // An answer that came after its time-out finds its id gone.
                auto it = fp->waiting.find(std::uint16_t((fp->buffer[0] << 8) | fp->buffer[1]));
                if (it != fp->waiting.end()) {
                    UdpSlot& s = *it->second;
                    fp->waiting.erase(it);
                    stats.add(Clock::now() - s.sent);
                    s.timer.cancel();
                    send(s);
                }
            }
            if (!fp->waiting.empty() || Clock::now() < end)
                receive(*fp);
            else
                fp->socket.close();
        });
    };
    senderCount = std::max(1, std::min(senderCount, concurrency));
    for (int i = 0; i < senderCount; ++i) {
        auto s = std::make_unique<UdpSender>(io);
        s->socket.open(asio::ip::udp::v4());
        s->socket.connect({asio::ip::address_v4::loopback(), port});
        s->nextId = std::uint16_t(i * 1000);
        senders.push_back(std::move(s));
    }
    for (int i = 0; i < concurrency; ++i) slots.push_back(std::make_unique<UdpSlot>(senders[i % senderCount].get(), io));
    const auto start = Clock::now();
    for (auto& s : senders) receive(*s);
    for (auto& s : slots) send(*s);
    // Once the time is up no slot sends again; a socket closes when its last answer is in or
    // timed out.
    io.run();
    report("udp:" + std::to_string(port), concurrency, std::chrono::duration<double>(Clock::now() - start).count(),
           stats);
    return 0;
}

// One socket sending queries for random names as fast as it can, reading back whatever answers
// come, for `seconds`: another user's flood. Prints how many it sent and got back.
int runFlood(std::uint16_t port, double seconds) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::uint64_t sent = 0, answered = 0, seed = 0x9E3779B97F4A7C15ull;
    std::uint8_t buffer[4096];
    char name[40];
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            std::snprintf(name, sizeof name, "r%016llx.flood.test", (unsigned long long)seed);
            auto q = *dns::buildQuery(name, std::uint16_t(seed));
            if (::send(fd, q.data(), q.size(), 0) > 0) ++sent;
        }
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) ++answered;
    }
    ::close(fd);
    std::printf("{\"mode\":\"flood\",\"sent\":%llu,\"answered\":%llu,\"qps_sent\":%.0f}\n", (unsigned long long)sent,
                (unsigned long long)answered, double(sent) / seconds);
    return 0;
}

int runDoh(dns::CurlDohSettings settings, int concurrency, double seconds, const std::string& name) {
    dns::CurlDohTransport transport(settings);
    Stats stats;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::mutex mutex;
    std::condition_variable cv;
    int inFlight = 0;
    std::function<void()> one = [&] {
        {
            std::lock_guard lock(mutex);
            if (Clock::now() >= end) {
                if (--inFlight == 0) cv.notify_all();
                return;
            }
        }
        auto sent = Clock::now();
        transport.post(*dns::buildQuery(name, 0), [&, sent](dns::DohResponse r) {
            if (r.transportError || r.status != 200) {
                stats.error();
            } else {
                stats.add(Clock::now() - sent);
            }
            one();
        });
    };
    inFlight = concurrency;
    for (int i = 0; i < concurrency; ++i) one();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return inFlight == 0; });
    std::string mode = settings.reuseConnections ? "doh" : "doh-fresh";
    if (settings.http == dns::CurlDohSettings::Http::Version1_1) mode += "-http1.1";
    report(mode, concurrency, std::chrono::duration<double>(Clock::now() - start).count(), stats);
    return 0;
}

// Runs the local DNS server until SIGTERM or SIGINT; prints "listening 127.0.0.1:PORT".
int runServe(const dns::CurlDohSettings& settings) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    AsioQueues queues(2);
    ProcessState state;
    auto proxy = dns::LocalDNSProxy::create(queues, state, SystemRandom::shared(),
                                            std::make_shared<dns::AssumeConnected>(),
                                            std::make_shared<dns::CurlDohTransport>(settings), {});
    std::weak_ptr<dns::LocalDNSProxy> weak = proxy;
    if (!proxy->startOnRandomPort([weak](bool) {
            if (auto p = weak.lock()) std::cout << "listening 127.0.0.1:" << *p->serverPort() << std::endl;
        }))
        return 1;
    int sig = 0;
    sigwait(&stop, &sig);
    proxy->stop();
    proxy.reset();
    queues.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: dns_load udp|doh [options]\n";
        return 2;
    }
    std::string mode = argv[1];
    int concurrency = 16;
    int senders = 1;
    double seconds = 5;
    std::string name = "www.example.test";
    std::uint16_t port = 0;
    dns::CurlDohSettings doh;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--concurrency") concurrency = std::stoi(next());
        else if (a == "--seconds") seconds = std::stod(next());
        else if (a == "--senders") senders = std::stoi(next());
        else if (a == "--name") name = next();
        else if (a == "--port") port = std::uint16_t(std::stoi(next()));
        else if (a == "--doh-url") doh.url = next();
        else if (a == "--ca-file") doh.trust.caFile = next();
        else if (a == "--fresh") doh.reuseConnections = false;
        else if (a == "--http1.1") doh.http = dns::CurlDohSettings::Http::Version1_1;
        else {
            std::cerr << "unknown option " << a << "\n";
            return 2;
        }
    }
    if (mode == "udp") return runUdp(port, concurrency, senders, seconds, name);
    if (mode == "flood") return runFlood(port, seconds);
    if (mode == "doh") return runDoh(doh, concurrency, seconds, name);
    if (mode == "serve") return runServe(doh);
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}

// dns_load: keeps N queries in flight for a while and reports queries per second and the
// 50th/99th latency percentiles, in one line of JSON.
//   dns_load udp  --port P               [--concurrency N] [--seconds S] [--name NAME]
//   dns_load doh  --doh-url URL --ca-file F [--fresh] [--http1.1] [--concurrency N] [--seconds S]
//   dns_load serve --doh-url URL --ca-file F    (the local DNS server, as `quilvexctl dns serve`)
// udp: each of N sockets on 127.0.0.1 sends a query, waits for the matching answer (1 s
// time-out counts a loss), sends the next. doh: N exchanges in flight through the resolver's
// own DoH transport (--fresh: a new connection and TLS handshake per query).
#include "network/dns/CurlDohTransport.h"
#include "network/dns/DnsMessage.h"
#include "network/dns/LocalDNSProxy.h"
#include "platform/ProcessState.h"
#include "platform/Queue.h"
#include "platform/Random.h"

#include <csignal>
#include <pthread.h>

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

struct UdpSlot {
    asio::ip::udp::socket socket;
    asio::steady_timer timer;
    std::array<std::uint8_t, 4096> buffer{};
    dns::Bytes query;
    std::uint16_t id = 0;
    Clock::time_point sent;
    UdpSlot(asio::io_context& io) : socket(io), timer(io) {}
};

int runUdp(std::uint16_t port, int concurrency, double seconds, const std::string& name) {
    asio::io_context io;
    Stats stats;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::unique_ptr<UdpSlot>> slots;
    std::function<void(UdpSlot&)> send;
    std::function<void(UdpSlot&)> receive = [&](UdpSlot& s) {
        s.socket.async_receive(asio::buffer(s.buffer), [&, sp = &s](boost::system::error_code ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (ec || n < 2 || ((sp->buffer[0] << 8) | sp->buffer[1]) != sp->id) {
                if (!ec) return receive(*sp);  // a late answer to an earlier query
                stats.error();
            } else {
                stats.add(Clock::now() - sp->sent);
            }
            sp->timer.cancel();
            send(*sp);
        });
    };
    send = [&](UdpSlot& s) {
        if (Clock::now() >= end) return;
        ++s.id;
        s.query = *dns::buildQuery(name, s.id);
        s.sent = Clock::now();
        boost::system::error_code ec;
        s.socket.send(asio::buffer(s.query), 0, ec);
        s.timer.expires_after(std::chrono::seconds(1));
        s.timer.async_wait([&, sp = &s](boost::system::error_code ec) {
            if (ec) return;
            stats.error();
            sp->socket.cancel();
            send(*sp);
            receive(*sp);
        });
        receive(s);
    };
    for (int i = 0; i < concurrency; ++i) {
        auto s = std::make_unique<UdpSlot>(io);
        s->socket.open(asio::ip::udp::v4());
        s->socket.connect({asio::ip::address_v4::loopback(), port});
        s->id = std::uint16_t(i * 1000);
        slots.push_back(std::move(s));
    }
    const auto start = Clock::now();
    for (auto& s : slots) {
        // send() arms the receive itself.
        send(*s);
    }
    io.run();
    report("udp:" + std::to_string(port), concurrency, std::chrono::duration<double>(Clock::now() - start).count(),
           stats);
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
    double seconds = 5;
    std::string name = "www.example.test";
    std::uint16_t port = 0;
    dns::CurlDohSettings doh;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--concurrency") concurrency = std::stoi(next());
        else if (a == "--seconds") seconds = std::stod(next());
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
    if (mode == "udp") return runUdp(port, concurrency, seconds, name);
    if (mode == "doh") return runDoh(doh, concurrency, seconds, name);
    if (mode == "serve") return runServe(doh);
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}

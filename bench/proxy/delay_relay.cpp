// A TCP relay that makes loopback look like a long link: every byte is handed on a fixed
// one-way delay after it arrived, in both directions, and the set-up of a connection costs
// its round trip too (a client's first byte reaches the far side no sooner than three one-way
// delays after its connect, as on a real link: SYN, SYN-ACK, then the data).
//
//   proxy_delay_relay --to IP:PORT --delay-ms N [--listen-port N]
// Prints "listening 127.0.0.1:PORT" once ready; runs until killed. Bandwidth is not limited.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// One direction of a relayed connection: what was read waits in `queue` until its time.
struct Pipe {
    Pipe(tcp::socket& from, tcp::socket& to, Clock::duration delay, Clock::time_point earliest)
        : from(from), to(to), delay(delay), earliest(earliest), wake(from.get_executor()) {}
    tcp::socket& from;
    tcp::socket& to;
    Clock::duration delay;
    Clock::time_point earliest;  // no delivery before this (the connection's own set-up)
    Clock::time_point last{};    // deliveries stay in order
    struct Item {
        Clock::time_point due;
        std::optional<std::string> data;  // none: the sender finished
    };
    std::deque<Item> queue;
    asio::steady_timer wake;

    void push(std::optional<std::string> data) {
        auto due = std::max({Clock::now() + delay, earliest, last});
        last = due;
        queue.push_back({due, std::move(data)});
        wake.cancel();
    }
};

struct Connection {
    Connection(tcp::socket c, tcp::socket o) : client(std::move(c)), origin(std::move(o)) {}
    tcp::socket client;
    tcp::socket origin;
    void closeBoth() {
        error_code ignored;
        client.close(ignored);
        origin.close(ignored);
    }
};

// `keep` holds the connection (and so the sockets the pipe refers to) while this side runs.
asio::awaitable<void> readSide([[maybe_unused]] std::shared_ptr<Connection> keep, std::shared_ptr<Pipe> pipe) {
    std::array<char, 65536> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe->from.async_read_some(asio::buffer(buffer), useTuple);
        if (ec) {
            pipe->push(std::nullopt);
            co_return;
        }
        pipe->push(std::string(buffer.data(), n));
    }
}

asio::awaitable<void> writeSide(std::shared_ptr<Connection> keep, std::shared_ptr<Pipe> pipe) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        while (pipe->queue.empty()) {
            pipe->wake.expires_at(Clock::time_point::max());
            co_await pipe->wake.async_wait(useTuple);
        }
        timer.expires_at(pipe->queue.front().due);
        co_await timer.async_wait(useTuple);
        auto item = std::move(pipe->queue.front());
        pipe->queue.pop_front();
        if (!item.data) {
            error_code ignored;
            pipe->to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(pipe->to, asio::buffer(*item.data), useTuple);
        if (ec) {
            keep->closeBoth();
            co_return;
        }
    }
}

asio::awaitable<void> relay(tcp::socket client, tcp::endpoint target, Clock::duration delay) {
    auto executor = co_await asio::this_coro::executor;
    auto accepted = Clock::now();
    tcp::socket origin(executor);
    auto [ec] = co_await origin.async_connect(target, useTuple);
    if (ec) co_return;
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    origin.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(client), std::move(origin));
    // Upstream: SYN out, SYN-ACK back, then the first data out: three one-way delays.
    auto up = std::make_shared<Pipe>(connection->client, connection->origin, delay, accepted + 3 * delay);
    auto down = std::make_shared<Pipe>(connection->origin, connection->client, delay, accepted);
    asio::co_spawn(executor, readSide(connection, up), asio::detached);
    asio::co_spawn(executor, writeSide(connection, up), asio::detached);
    asio::co_spawn(executor, readSide(connection, down), asio::detached);
    asio::co_spawn(executor, writeSide(connection, down), asio::detached);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, tcp::endpoint target, Clock::duration delay) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(useTuple);
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), relay(std::move(socket), target, delay), asio::detached);
    }
}

[[noreturn]] void usage() {
    std::cerr << "usage: proxy_delay_relay --to IP:PORT --delay-ms N [--listen-port N]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string to;
    long delayMs = -1;
    unsigned short listenPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--to") to = argv[i + 1];
        else if (flag == "--delay-ms") delayMs = std::strtol(argv[i + 1], nullptr, 10);
        else if (flag == "--listen-port") listenPort = static_cast<unsigned short>(std::strtoul(argv[i + 1], nullptr, 10));
        else usage();
    }
    auto colon = to.rfind(':');
    if (colon == std::string::npos || delayMs < 0) usage();
    error_code ec;
    auto address = asio::ip::make_address(to.substr(0, colon), ec);
    if (ec) usage();
    tcp::endpoint target(address, static_cast<unsigned short>(std::strtoul(to.c_str() + colon + 1, nullptr, 10)));

    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), listenPort));
    acceptor.listen(1024);
    std::cout << "listening 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    asio::co_spawn(io, acceptLoop(acceptor, target, std::chrono::milliseconds(delayMs)), asio::detached);
    io.run();
}

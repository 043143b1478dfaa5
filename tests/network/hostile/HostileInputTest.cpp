// Hostile input from a local process against the loopback servers (the local proxy and the
// front page server): malformed and oversized requests, held connections and floods of body
// bytes. After each class the server must still answer a normal request, and in the end no
// descriptor may be left open and the live heap must have stayed under a bound.
#include "ProxyFixture.h"

#include "network/http/ChunkedDecoder.h"
#include "network/http/HttpServer.h"
#include "network/proxy/ResponseHead.h"
#include "web/fpserver/FPServer.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace quilvex {
namespace {

using namespace proxytest;

// Bytes the heap holds now (freed memory in the sanitizer's quarantine not counted).
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Samples the live heap on a thread of its own until stopped; reports the peak.
class HeapWatch {
public:
    HeapWatch() : base_(liveHeapBytes()), thread_([this] {
        while (!stop_) {
            peak_ = std::max(peak_.load(), liveHeapBytes());
            std::this_thread::sleep_for(5ms);
        }
    }) {}
    ~HeapWatch() { growth(); }
    std::size_t growth() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_ > base_ ? peak_ - base_ : 0;
    }

private:
    std::size_t base_;
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Hostile {
    const char* name;
    std::string bytes;
};

// Requests no server may be ended or held by. Each is answered with an error or a close.
// `path` is one the server reads request bodies for.
std::vector<Hostile> hostileRequests(const std::string& host, const std::string& path) {
    const std::string h = "Host: " + host + "\r\n";
    return {
        {"trailer field of 64 KiB", "POST " + path + " HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " +
                                        std::string(65534, 'a') + "\r\n\r\n"},
        {"trailer section without end", "POST " + path + " HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
                                             std::string(200000, 'a')},
        {"head of 200 KiB", "GET " + path + " HTTP/1.1\r\n" + h + "X: " + std::string(200000, 'a') + "\r\n\r\n"},
        {"line without end", "GET /" + std::string(100000, 'a')},
        {"bad chunk size", "POST " + path + " HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
        {"chunk size overflow", "POST " + path + " HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n"},
        {"conflicting lengths", "POST " + path + " HTTP/1.1\r\n" + h + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef"},
        {"bare LF lines", "GET " + path + " HTTP/1.1\n" + h.substr(0, h.size() - 2) + "\n\n"},
        {"NUL in a header", std::string("GET " + path + " HTTP/1.1\r\n") + h + std::string("X: a\0b\r\n\r\n", 9)},
        {"absolute target elsewhere", "GET http://evil.test" + path + " HTTP/1.1\r\n" + h + "\r\n"},
        {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(5000, '\xff')},
    };
}

class HostileInputTest : public LocalHTTPSProxyTest {
protected:
    // Sends each hostile request on a connection of its own, then checks that a normal request
    // is still answered.
    void throwAt(std::uint16_t port, const std::string& host, const std::string& path, const std::string& normal,
                 int normalStatus) {
        for (const auto& h : hostileRequests(host, path)) {
            testing::ProxyClient client(port);
            try {
                client.send(h.bytes);
            } catch (const boost::system::system_error& e) {
                // A server that closes before the whole hostile input is sent has answered too.
                EXPECT_TRUE(e.code() == boost::asio::error::broken_pipe ||
                            e.code() == boost::asio::error::connection_reset)
                    << h.name << ": " << e.what();
            }
            auto reply = client.read();
            // An error answer or a close; never a server failure, never silence.
            EXPECT_LT(reply.status, 500) << h.name << ": " << reply.raw.substr(0, 120);
            EXPECT_TRUE(reply.status != 0 || reply.closed) << h.name << ": neither answered nor closed";
            testing::ProxyClient after(port);
            EXPECT_EQ(after.exchange(normal).status, normalStatus) << "after " << h.name;
        }
    }

    // Holds more half-sent connections than the server allows, then checks it still serves.
    void holdConnections(std::uint16_t port, const std::string& normal, int normalStatus) {
        std::vector<std::unique_ptr<testing::ProxyClient>> held;
        for (int i = 0; i < 60; ++i) {
            held.push_back(std::make_unique<testing::ProxyClient>(port));
            held.back()->send("GET /index.html HTTP/1.1\r\nX-Slow: ");
        }
        testing::ProxyClient fresh(port);
        EXPECT_EQ(fresh.exchange(normal).status, normalStatus);
    }

    static void waitForDescriptors(int before) {
        int now = 0;
        for (int i = 0; i < 200; ++i) {
            now = testing::openDescriptors();
            if (now <= before) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_LE(now, before);
    }
};

TEST_F(HostileInputTest, FrontPageServerSurvivesEveryClass) {
    testing::TempDir assets;
    std::ofstream(assets.path() / "index.html") << "<html>front</html>";
    int before = testing::openDescriptors();
    HeapWatch heap;
    {
        HttpServer::Options options;
        options.maxConnections = 16;
        HttpServer server(FPServer::makeRouter(assets.path()), options);
        ASSERT_FALSE(server.start());
        const std::string normal = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        throwAt(server.port(), "127.0.0.1", "/index.html", normal, 200);
        holdConnections(server.port(), normal, 200);
    }
    waitForDescriptors(before);
    EXPECT_LT(heap.growth(), 16u << 20);
}

TEST_F(HostileInputTest, ProxySurvivesEveryClass) {
    auto s = settings(testing::freePort());
    s.maxClientConnections = 16;
    int before = testing::openDescriptors();
    HeapWatch heap;
    auto port = start(s);
    const std::string normal = "GET /healthcheck HTTP/1.1\r\n\r\n";
    throwAt(port, kService, "/healthcheck", normal, 200);
    holdConnections(port, normal, 200);
    proxy.reset();
    waitForDescriptors(before);
    EXPECT_LT(heap.growth(), 16u << 20);
}

// An endless chunked answer is streamed with bounded memory, decoded once as it passes.
TEST_F(HostileInputTest, EndlessOriginBodyIsStreamedInBoundedMemory) {
    constexpr std::size_t kChunk = 64 * 1024, kChunks = 384;  // 24 MiB
    ScriptedOrigin origin(*serviceLeaf, [&](ScriptedOrigin::Session& session) {
        session.readRequest();
        session.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "10000\r\n" + std::string(kChunk, 'x') + "\r\n";
        for (std::size_t i = 0; i < kChunks; ++i) session.send(chunk);
        session.send("0\r\n\r\n");
    });
    auto port = start(settings(origin.port()));
    HeapWatch heap;
    // Read and decode as it comes, keeping nothing: the heap is the proxy's.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(get("/endless")));
    std::string head, data;
    ChunkedDecoder decoder;
    std::size_t received = 0;
    std::array<char, 65536> buf;
    boost::system::error_code ec;
    while (!decoder.done() && !decoder.failed()) {
        auto n = socket.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        std::string_view piece(buf.data(), n);
        if (head.empty() || !head.ends_with("\r\n\r\n")) {
            auto end = findHeadEnd(head + std::string(piece));
            head += std::string(piece);
            if (end == std::string::npos) continue;
            piece = std::string_view(head).substr(end);
            decoder.feed(piece, data);
            head.resize(end);
        } else {
            decoder.feed(piece, data);
        }
        received += data.size();
        data.clear();
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(received, kChunk * kChunks);
    EXPECT_LT(heap.growth(), 8u << 20);
}

// A request body flood while the origin connection cannot carry it yet is not piled up: the
// client is simply not read.
TEST_F(HostileInputTest, RequestBodyFloodWaitsForTheOrigin) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket accepted(io);
    silent.async_accept(accepted, [](boost::system::error_code) {});
    std::thread acceptThread([&] { io.run(); });
    auto s = settings(silent.local_endpoint().port());
    s.idleTimeout = 30s;
    auto port = start(s);
    HeapWatch heap;
    std::atomic<std::size_t> sent{0};
    std::thread flood([&] {
        try {
            testing::ProxyClient client(port);
            client.send("POST /up HTTP/1.1\r\nHost: svc.test\r\nContent-Length: 1000000000\r\n\r\n");
            const std::string block(256 * 1024, 'x');
            for (int i = 0; i < 256; ++i) {
                client.send(block);
                sent += block.size();
            }
        } catch (const std::exception&) {
            // the proxy went away: done
        }
    });
    std::this_thread::sleep_for(1500ms);  // the flood runs against a handshake that never ends
    EXPECT_LT(sent.load(), std::size_t(16) << 20);
    EXPECT_LT(heap.growth(), 8u << 20);
    proxy.reset();
    flood.join();
    io.stop();
    acceptThread.join();
}

}  // namespace
}  // namespace quilvex

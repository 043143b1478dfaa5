#pragma once
// The local DNS server's socket on 127.0.0.1, served on the DoH transport's own thread (its
// home queue): a datagram is read, forwarded and answered there, so a query changes threads
// nowhere between the asker and the DoH connection. Every use of the descriptor happens on
// that thread. Only well-formed DNS queries are forwarded: any local program can write to the
// socket, and what is not a query is dropped here rather than sent to the DoH server.
#include "network/dns/DohForwarder.h"
#include "network/dns/DohTransport.h"

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quilvex::dns {

class LocalDnsServer final : public std::enable_shared_from_this<LocalDnsServer> {
public:
    // The transport and the forwarder are held weakly: the transport's watch holds the server
    // until close(), and a strong way back would make a cycle.
    LocalDnsServer(std::shared_ptr<DohTransport> transport, std::shared_ptr<DohForwarder> forwarder);
    ~LocalDnsServer();
    LocalDnsServer(const LocalDnsServer&) = delete;
    LocalDnsServer& operator=(const LocalDnsServer&) = delete;

    // Binds 127.0.0.1:port (any thread, before start()). False when the port is taken.
    [[nodiscard]] bool bind(std::uint16_t port);
    // Starts and stops serving; any thread. The socket is closed on the home thread.
    void start();
    void close();

private:
    void onReadable();
    // One recvmmsg's worth; the number of datagrams read.
    int readBatch(DohForwarder& forwarder);
    void reply(Bytes answer, const sockaddr_in& to);

    std::weak_ptr<DohTransport> transport_;
    std::shared_ptr<Queue> home_;
    std::weak_ptr<DohForwarder> forwarder_;
    int fd_ = -1;
    bool closed_ = false;  // on the home thread
    static constexpr int kBatch = 32;
    static constexpr int kRoundsPerTurn = 16;
    static constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;
    // Left uninitialised: pages nobody writes to are never committed.
    std::array<std::array<std::uint8_t, 65536>, kBatch> buffers_;
};

}  // namespace quilvex::dns

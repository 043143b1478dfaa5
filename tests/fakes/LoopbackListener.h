#pragma once
// A TCP listener on 127.0.0.1 with a port chosen by the system, for code that probes or
// connects. It never accepts; the kernel completes connections into its backlog. close() makes
// the port refuse from then on, like a server that stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace quilvex::testing {

class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("loopback listener");
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // True once a connection waits in the backlog (within `limitMs`).
    bool waitForConnection(int limitMs) const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, limitMs) == 1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quilvex::testing

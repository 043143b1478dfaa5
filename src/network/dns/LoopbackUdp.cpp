#include "network/dns/LoopbackUdp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quilvex::dns {

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

namespace {

int loopbackSocket(std::uint16_t port, int (*attach)(int, const sockaddr*, socklen_t)) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = loopbackAddress(port);
    if (attach(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close(), which may change errno, so the caller still sees why bind or
        // connect failed.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

// The two entry points differ only in the call that attaches the socket to the address.
int bindLoopbackUdp(std::uint16_t port) { return loopbackSocket(port, ::bind); }
int connectLoopbackUdp(std::uint16_t port) { return loopbackSocket(port, ::connect); }

Error systemError(int err) { return Error{"system", err, std::strerror(err)}; }

}  // namespace quilvex::dns

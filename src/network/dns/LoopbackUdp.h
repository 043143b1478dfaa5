#pragma once
// Non-blocking UDP sockets on 127.0.0.1, shared by the local DNS server and its clients.
#include "platform/Error.h"

#include <netinet/in.h>

#include <cstdint>

namespace quilvex::dns {

sockaddr_in loopbackAddress(std::uint16_t port);
// A socket bound to 127.0.0.1:port; -1 when the port cannot be bound.
int bindLoopbackUdp(std::uint16_t port);
// A socket connected to 127.0.0.1:port (any local port); -1 with errno set on failure.
int connectLoopbackUdp(std::uint16_t port);
// errno as an Error of the "system" domain.
Error systemError(int err);

}  // namespace quilvex::dns

#pragma once
// Datagram endpoints as the tunnel's UDP socket sees them, and back.
#include "tunnel-data/TunnelEngine.h"

#include <cstddef>

namespace quilvex::tunnel {

// An IPv4-mapped IPv6 address is IPv4.
Endpoint endpointFromSockaddr(const void* address, std::size_t length);
// Fills `out` (a sockaddr_storage) for a socket of the given family; 0 when it cannot carry it.
std::size_t sockaddrFromEndpoint(const Endpoint& endpoint, bool socketIsV6, void* out);

}  // namespace quilvex::tunnel

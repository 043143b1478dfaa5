#pragma once
// The peers' endpoint host names, resolved once at start with the system's resolver. A name
// that cannot be resolved within the limit fails the start; a stop ends the wait at once.
#include "StopSource.h"
#include "tunnel-config/model/IPAddressRange.h"
#include "tunnel-data/TunnelEngine.h"

#include <chrono>
#include <variant>

namespace quilvex::tunnel {

enum class ResolveFailure { notFound, stopped };

// An address literal is taken as it is; a name goes to getaddrinfo on a thread of its own
// (getaddrinfo cannot be cancelled: a stopped wait leaves it to finish unobserved).
std::variant<boost::asio::ip::udp::endpoint, ResolveFailure> resolveEndpoint(
    const quilvex::Endpoint& endpoint, const StopSource& stop,
    std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace quilvex::tunnel

#pragma once
// The shell's tunnel services on the real VPN layer: the tunnels manager loaded from the
// user's stored configurations, and the system extension requests with their loader.
#include "app/Services.h"
#include "platform/Platform.h"

#include <memory>

namespace quilvex {

struct TunnelServices {
    std::shared_ptr<TunnelsManagerFactory> factory;
    std::shared_ptr<SystemExtensionService> systemExtensions;
};

TunnelServices makeTunnelServices(Platform& platform);

}  // namespace quilvex

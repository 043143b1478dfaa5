#pragma once
// The tunnel list as the application shell reads it at start-up, on activation changes and at
// termination. TunnelsManager is the implementation; the shell's tests use their own.
#include "tunnel-management/TunnelStatus.h"

#include <cstddef>

namespace quilvex {

class TunnelList {
public:
    virtual ~TunnelList() = default;
    virtual std::size_t numberOfTunnels() const = 0;
    virtual TunnelStatus tunnelStatus(std::size_t index) const = 0;
    virtual void clearActivationDelegate() = 0;
};

}  // namespace quilvex

#pragma once
// Who hears about the tunnel list and about activations. Both are held weakly and called on
// the main queue.
#include "tunnel-management/TunnelErrors.h"

#include <cstddef>
#include <memory>

namespace quilvex {

class TunnelContainer;

class TunnelsManagerListDelegate {
public:
    virtual ~TunnelsManagerListDelegate() = default;
    virtual void didAddTunnel(std::size_t index) = 0;
    virtual void didModifyTunnel(std::size_t index) = 0;
    virtual void didMoveTunnel(std::size_t from, std::size_t to) = 0;
    virtual void didRemoveTunnel(std::size_t index) = 0;
};

class TunnelsManagerActivationDelegate {
public:
    virtual ~TunnelsManagerActivationDelegate() = default;
    // The attempt could not even be started.
    virtual void activationAttemptFailed(const std::shared_ptr<TunnelContainer>& tunnel,
                                         const ActivationAttemptError& error) = 0;
    virtual void activationSucceeded(const std::shared_ptr<TunnelContainer>& tunnel) = 0;
    // The system reported the tunnel down after an attempt.
    virtual void activationFailed(const std::shared_ptr<TunnelContainer>& tunnel, const ActivationFailure& failure) = 0;
};

}  // namespace quilvex

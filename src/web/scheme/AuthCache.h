#pragma once
// The request signature sent with every proxied page request: a time stamp and the
// HMAC-SHA-256 of "<device id>|<time stamp>" keyed with the device id. One pair is reused for
// 90 seconds (the service accepts it that long); a new identifier gets a new pair at once.
// Main thread only.
#include "platform/Clock.h"

#include <memory>
#include <optional>
#include <string>

namespace quilvex {

class AuthCache {
public:
    struct Signature {
        std::string ts;
        std::string sig;
    };
    static constexpr double ttl = 90;

    explicit AuthCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

    Signature signature(const std::string& deviceId);

    // 64 lower-case hex digits of HMAC-SHA-256(key, message).
    static std::string hmacSha256Hex(const std::string& key, const std::string& message);

private:
    std::shared_ptr<const Clock> clock_;
    std::optional<std::string> cachedUUID_;
    std::optional<std::string> cachedTs_;
    std::optional<std::string> cachedSig_;
    double expireTime_ = 0;
};

}  // namespace quilvex

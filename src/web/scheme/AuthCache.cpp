/*
 * Produces the time stamp and signature pair for a device id and reuses the last pair until it
 * expires. signature() reads wall-clock seconds from the injected clock and keeps the last id,
 * stamp, signature and expiry time in members.
 */
#include "web/scheme/AuthCache.h"

#include "platform/Digest.h"

#include <cmath>

namespace quilvex {

std::string AuthCache::hmacSha256Hex(const std::string& key, const std::string& message) {
    return quilvex::hmacSha256Hex(key, message);
}

AuthCache::Signature AuthCache::signature(const std::string& deviceId) {
    using namespace std::chrono;
    double now = duration<double>(clock_->wallNow().time_since_epoch()).count();
    // Reuse requires the same id and a time strictly before expireTime_; a pair made at 1000.4 is
    // reused until 1090.4.
    if (cachedSig_ && cachedTs_ && cachedUUID_ && *cachedUUID_ == deviceId && now < expireTime_)
        return {*cachedTs_, *cachedSig_};
    // Truncates toward zero, so 1000.9 becomes "1000".
    std::string ts = std::to_string(static_cast<long long>(std::trunc(now)));
    std::string sig = hmacSha256Hex(deviceId, deviceId + "|" + ts);
    cachedUUID_ = deviceId;
    cachedTs_ = ts;
    cachedSig_ = sig;
    expireTime_ = now + ttl;
    return {ts, sig};
}

}  // namespace quilvex
